#include "drossmark/rules/orphaned/orphan_bucket.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/impact_reach.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/bucket_lookups.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::orphan_bucket {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::impact_reach::BlastRadiusAssessor;
using core::impact_reach::DependencyContext;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.orphan_bucket";
constexpr int LOOKBACK_DAYS = 60;
const std::vector<std::string> OWNER_TAG_KEYS = {"Owner", "owner",       "Team",
                                                 "team",  "Environment", "environment"};
constexpr const char* REASON_NOTIFICATIONS = "Bucket has event notifications configured (SNS/SQS/Lambda)";
constexpr const char* REASON_NONE = "No downstream dependencies detected";
constexpr const char* REASON_USED = "Other resources use this bucket (see depended_on_by)";
constexpr const char* REASON_UNREAD =
    "Not every place that can use this bucket could be read (see dependency_checks_unread); treat as in use";
constexpr const char* REASON_NOTIFICATIONS_UNCHECKED =
    "Event notifications could not be checked (GetBucketNotificationConfiguration failed); treat as "
    "configured";

// The bucket's region: "LocationConstraint", or us-east-1 when it is absent, null or empty.
std::string bucket_region(const Json& answer) {
  std::string constraint = json_string(answer, "LocationConstraint").value_or("");
  return constraint.empty() ? "us-east-1" : constraint;
}

enum class Lifecycle { None, Configured, Unknown };

Lifecycle lifecycle_of(aws::Client& s3, const std::string& bucket, const kit::Scan& s) {
  try {
    s3.call("GetBucketLifecycleConfiguration", {{"Bucket", bucket}});
    return Lifecycle::Configured;
  } catch (const aws::Error& e) {
    const auto* service = dynamic_cast<const aws::ServiceError*>(&e);
    if (service && service->code() == "NoSuchLifecycleConfiguration") return Lifecycle::None;
    log::get(LOGGER)->debug("Lifecycle check error for {}", bucket);
    s.absorb_failure("s3:GetBucketLifecycleConfiguration", e, 1);
    return Lifecycle::Unknown;
  }
}

// Whether the bucket holds nothing at all: no current object, and no object version or delete marker
// (a versioned bucket whose current objects are gone still stores, and bills, its noncurrent
// versions). None when either listing failed.
std::optional<bool> is_empty(aws::Client& s3, const std::string& bucket, const kit::Scan& s) {
  try {
    const Json objects = s3.call("ListObjectsV2", {{"Bucket", bucket}, {"MaxKeys", 1}});
    if (json_int(objects, "KeyCount").value_or(0) != 0) return false;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot list objects in {}, skipping", bucket);
    s.absorb_failure("s3:ListObjectsV2", e, 1);
    return std::nullopt;
  }
  try {
    const Json versions = s3.call("ListObjectVersions", {{"Bucket", bucket}, {"MaxKeys", 1}});
    return kit::members(versions, "Versions").empty() && kit::members(versions, "DeleteMarkers").empty();
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Cannot list object versions in {}, skipping", bucket);
    s.absorb_failure("s3:ListObjectVersions", e, 1);
    return std::nullopt;
  }
}

// A creation time as S3 lists it; one without a UTC offset is UTC.
Timestamp creation_time(const Json& bucket) {
  Timestamp created = Timestamp::parse_iso(kit::required_text(bucket, "CreationDate", "ListBuckets"));
  return created.aware() ? created : created.with_offset(0);
}

// Buckets that something of the account writes logs into. An empty one is in use: once deleted, its
// name can be claimed by anyone, who then receives the logs.
struct LogDestinations {
  std::set<std::string> buckets;
  std::vector<std::string> missed;                         // what could not be read, and why
  std::set<std::pair<std::string, std::string>> failures;  // (operation, error code)

  void miss(const std::string& what, const std::string& operation, const std::exception& e) {
    log::get(LOGGER)->debug("Cannot read {} ({} failed): {}", what, operation, e.what());
    missed.push_back(what + " (" + operation + " failed: " + kit::error_name(e) + ")");
    failures.insert({operation, kit::error_name(e)});
  }
  void add(const std::optional<std::string>& bucket) {
    if (bucket && !bucket->empty()) buckets.insert(*bucket);
  }
  // The text member of an entry that may name a log bucket (or lead to one). An entry that is no
  // object, or whose member is there but no text, may name any bucket: it is an unread point of the
  // region, never "no destination".
  std::optional<std::string> text(const Json& entry, const std::string& key, const std::string& what,
                                  const std::string& operation, bool required = false) {
    if (entry.is_object()) {
      const auto it = entry.find(key);
      if (!required && (it == entry.end() || it->is_null())) return std::nullopt;
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    log::get(LOGGER)->debug("Cannot read {}: {} answered an entry without a readable \"{}\"", what, operation, key);
    missed.push_back(what + " (" + operation + " answered an entry that cannot be read)");
    failures.insert({operation, "MalformedItem"});
    return std::nullopt;
  }
};

// Every trail of the account, wherever it is homed: the region's own and multi-region trails from
// DescribeTrails, and trails homed in other regions (ListTrails) read from their home region.
void add_trail_buckets(aws::Session& session, aws::Client& cloudtrail, LogDestinations& out) {
  std::set<std::string> described;
  try {
    const Json trails = cloudtrail.call("DescribeTrails", {{"includeShadowTrails", true}});
    for (const Json& trail : kit::members(trails, "trailList")) {
      out.add(out.text(trail, "S3BucketName", "trail log buckets", "cloudtrail:DescribeTrails"));
      if (auto arn = out.text(trail, "TrailARN", "trail log buckets", "cloudtrail:DescribeTrails"))
        described.insert(*arn);
    }
  } catch (const aws::Error& e) {
    out.miss("trail log buckets", "cloudtrail:DescribeTrails", e);
    return;
  }
  std::map<std::string, std::vector<std::string>> elsewhere;  // home region -> trail ARNs
  try {
    for (const Json& page : cloudtrail.paginate_all("ListTrails", Json::object()))
      for (const Json& trail : kit::members(page, "Trails")) {
        const std::string what = "trails homed in other regions";
        // A trail that cannot be found again may log into any bucket.
        const auto arn = out.text(trail, "TrailARN", what, "cloudtrail:ListTrails", true);
        const auto home = arn ? out.text(trail, "HomeRegion", what, "cloudtrail:ListTrails", true) : std::nullopt;
        if (arn && home && !described.count(*arn)) elsewhere[*home].push_back(*arn);
      }
  } catch (const aws::Error& e) {
    out.miss("trails homed in other regions", "cloudtrail:ListTrails", e);
    return;
  }
  for (const auto& [home, arns] : elsewhere) {
    try {
      const Json trails =
          session.client("cloudtrail", home)->call("DescribeTrails", {{"trailNameList", arns}});
      for (const Json& trail : kit::members(trails, "trailList"))
        out.add(out.text(trail, "S3BucketName", "trail log buckets in " + home, "cloudtrail:DescribeTrails"));
    } catch (const aws::Error& e) {
      out.miss("trail log buckets in " + home, "cloudtrail:DescribeTrails", e);
    }
  }
}

// Access-log (and connection-log) buckets of the region's load balancers: a load balancer logs only
// into a bucket of its own region.
void add_load_balancer_buckets(aws::Session& session, const std::string& region, LogDestinations& out) {
  std::string operation = "elasticloadbalancing:DescribeLoadBalancers";
  try {
    auto elbv2 = session.client("elbv2", region);
    std::vector<std::string> arns;
    for (const Json& page : elbv2->paginate_all("DescribeLoadBalancers", Json::object()))
      for (const Json& lb : kit::members(page, "LoadBalancers")) {
        const auto arn = out.text(lb, "LoadBalancerArn", "load balancer access logs", operation, true);
        if (arn) arns.push_back(*arn);
      }
    operation = "elasticloadbalancing:DescribeLoadBalancerAttributes";
    for (const std::string& arn : arns) {
      const Json attributes = elbv2->call("DescribeLoadBalancerAttributes", {{"LoadBalancerArn", arn}});
      for (const Json& attribute : kit::members(attributes, "Attributes")) {
        const std::string key = out.text(attribute, "Key", "load balancer access logs", operation).value_or("");
        if (key == "access_logs.s3.bucket" || key == "connection_logs.s3.bucket")
          out.add(out.text(attribute, "Value", "load balancer access logs", operation));
      }
    }
  } catch (const aws::Error& e) {
    out.miss("load balancer access logs", operation, e);
  }
  operation = "elasticloadbalancing:DescribeLoadBalancers";
  try {
    auto elb = session.client("elb", region);
    std::vector<std::string> names;
    for (const Json& page : elb->paginate_all("DescribeLoadBalancers", Json::object()))
      for (const Json& lb : kit::members(page, "LoadBalancerDescriptions")) {
        const auto name = out.text(lb, "LoadBalancerName", "classic load balancer access logs", operation, true);
        if (name) names.push_back(*name);
      }
    operation = "elasticloadbalancing:DescribeLoadBalancerAttributes";
    for (const std::string& name : names) {
      const Json attributes = elb->call("DescribeLoadBalancerAttributes", {{"LoadBalancerName", name}});
      const Json* all = json_object(attributes, "LoadBalancerAttributes");
      const Json* access_log = all ? json_object(*all, "AccessLog") : nullptr;
      if (access_log)
        out.add(out.text(*access_log, "S3BucketName", "classic load balancer access logs", operation));
    }
  } catch (const aws::Error& e) {
    out.miss("classic load balancer access logs", operation, e);
  }
}

// Server access-log targets of the given buckets (a bucket logs only into a bucket of its own region).
void add_access_log_targets(aws::Client& s3, const std::vector<std::string>& sources, LogDestinations& out) {
  for (const std::string& source : sources) {
    try {
      const Json logging = s3.call("GetBucketLogging", {{"Bucket", source}});
      if (const Json* enabled = json_object(logging, "LoggingEnabled"))
        out.add(out.text(*enabled, "TargetBucket", "server access logging of " + source, "s3:GetBucketLogging"));
    } catch (const aws::Error& e) {
      out.miss("server access logging of " + source, "s3:GetBucketLogging", e);
    }
  }
}

// Whether the bucket sends event notifications; none when the configuration could not be read
// (recorded when a scan is given).
std::optional<bool> has_event_notifications(aws::Client& s3, const std::string& bucket, const kit::Scan* s) {
  try {
    const Json out = s3.call("GetBucketNotificationConfiguration", {{"Bucket", bucket}});
    for (const char* kind : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
      const Json* list = json_array(out, kind);
      if (list && !list->empty()) return true;
    }
    return false;
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Notification check error for {}: {}", bucket, e.what());
    if (s) s->absorb_failure("s3:GetBucketNotificationConfiguration", e, 1);
    return std::nullopt;
  }
}
}  // namespace

OrphanedS3Bucket::OrphanedS3Bucket()
    : BaseRule({
          .rule_id = "AWS-S3-001",
          .resource_type = "s3:bucket",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-S3-001"),
          .api_calls =
              kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
               ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                 "1 call per bucket to filter to target region"),
               ApiCallDescriptor("s3", "list_objects_v2", "per_resource_conditional", 1,
                                 "1 call per in-region bucket to check emptiness"),
               ApiCallDescriptor("s3", "list_object_versions", "per_resource_conditional", 1,
                                 "1 call per bucket without current objects: versions count too"),
               ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                 "1 call per empty in-region bucket"),
               ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                 "1 call per empty bucket without lifecycle"),
               ApiCallDescriptor("cloudtrail", "describe_trails", "fixed", 1,
                                 "Once per region with a candidate: trail log buckets are in use"),
               ApiCallDescriptor("cloudtrail", "list_trails", "fixed", 1,
                                 "Trails homed in other regions, read from their home region"),
               ApiCallDescriptor("elbv2", "describe_load_balancers", "fixed", 1,
                                 "Once per region with a candidate"),
               ApiCallDescriptor("elbv2", "describe_load_balancer_attributes", "per_resource_conditional", 1,
                                 "Access-log buckets of each load balancer"),
               ApiCallDescriptor("elb", "describe_load_balancers", "fixed", 1,
                                 "Once per region with a candidate"),
               ApiCallDescriptor("elb", "describe_load_balancer_attributes", "per_resource_conditional", 1,
                                 "Access-log buckets of each classic load balancer"),
               ApiCallDescriptor("s3", "get_bucket_logging", "per_resource_conditional", 1,
                                 "1 call per in-region bucket when a candidate remains: server "
                                 "access-log targets are in use"),
               ApiCallDescriptor("s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                                 "1 call per candidate bucket to assess blast radius")}, kit::bucket_user_calls()),
      }) {}

std::vector<Finding> OrphanedS3Bucket::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto s3 = s.client("s3");
  s.account_id_from_sts();

  struct Candidate {
    std::string name;
    Timestamp created;
    TagMap tags;
  };
  std::vector<Candidate> candidates;
  // Buckets whose server access logs may go to a bucket of this region: the region's own, and those
  // whose region could not be read.
  std::vector<std::string> log_sources;
  const Json listing = s3->call("ListBuckets");
  for (const Json& bucket : kit::members(listing, "Buckets")) try {
    const std::string name = kit::required_text(bucket, "Name", "ListBuckets");
    if (s.is_scan_store(name)) continue;
    const Timestamp created = creation_time(bucket);

    std::string location;
    try {
      location = bucket_region(s3->call("GetBucketLocation", {{"Bucket", name}}));
    } catch (const aws::Error& e) {
      log::get(LOGGER)->debug("Cannot get location for {}, skipping", name);
      s.absorb_failure("s3:GetBucketLocation", e, 1);
      log_sources.push_back(name);
      continue;
    }
    // Every region's scan lists every bucket; each bucket is examined by its own region's scan only.
    if (location != region) continue;
    log_sources.push_back(name);

    if (is_empty(*s3, name, s) != true) continue;  // holds something, or unknown: never waste
    // A lifecycle that could not be read may well exist: an unknown is not evidence of neglect.
    if (lifecycle_of(*s3, name, s) != Lifecycle::None) continue;
    // Tags that could not be read leave the exemption and parking unknown: not judged.
    auto tags = s.checked_tags("s3:GetBucketTagging", [&] { return kit::s3_bucket_tags(*s3, name); });
    if (!tags) {
      log::get(LOGGER)->debug("Tag check error for {}", name);
      continue;
    }
    if (s.skip(*tags, kit::Parking::Honoured)) continue;
    candidates.push_back({name, created, std::move(*tags)});
  } catch (...) {
    s.skip_item("s3:ListBuckets", bucket, "Name");
  }
  if (candidates.empty()) return {};

  // Log destinations, read once for the region and only when a bucket could be reported.
  LogDestinations destinations;
  add_trail_buckets(session, *s.client("cloudtrail"), destinations);
  add_load_balancer_buckets(session, region, destinations);
  add_access_log_targets(*s3, log_sources, destinations);
  std::vector<const Candidate*> unused;
  for (const Candidate& c : candidates)
    if (!destinations.buckets.count(c.name)) unused.push_back(&c);
  for (const auto& [operation, code] : destinations.failures)
    s.absorb_failure(operation, code, static_cast<long long>(unused.size()));

  kit::BucketDependents bucket_users(s);
  std::vector<Finding> findings;
  for (const Candidate* c : unused) {
    const bool has_owner = kit::has_owner_tag(c->tags, OWNER_TAG_KEYS);
    const double age_days = s.scan_time().days_since(c->created);
    std::vector<ConfidenceSignal> signals = {
        {.name = "is_empty", .value = true, .weight = 0.3, .score = 1.0},
        {.name = "no_lifecycle", .value = true, .weight = 0.2, .score = 1.0},
    };
    if (!has_owner) signals.push_back({.name = "untagged", .value = true, .weight = 0.2, .score = 1.0});
    signals.push_back(
        {.name = "age_days", .value = age_days, .weight = 0.3, .score = std::min(1.0, age_days / 60.0)});
    const auto confidence = ConfidenceEngine().evaluate(signals);

    const auto notifications = has_event_notifications(*s.client("s3"), c->name, &s);
    // Anything that could not be checked is treated as a dependency: MEDIUM, never LOW.
    std::vector<std::string> reasons;
    if (notifications == true) reasons.emplace_back(REASON_NOTIFICATIONS);
    if (!notifications) reasons.emplace_back(REASON_NOTIFICATIONS_UNCHECKED);
    if (!destinations.missed.empty()) {
      std::string missed;
      for (const auto& m : destinations.missed) missed += (missed.empty() ? "" : ", ") + m;
      reasons.push_back("Log destinations could not all be checked: " + missed + "; treat as in use");
    }
    // What else names the bucket (replication, origins, result locations, its policy...).
    const kit::Dependents users = bucket_users.of(*s.client("s3"), c->name);
    if (users.any_found()) reasons.emplace_back(REASON_USED);
    if (!users.unread.empty()) reasons.emplace_back(REASON_UNREAD);
    std::string reason;
    for (const auto& r : reasons) reason += (reason.empty() ? "" : "; ") + r;
    const BlastRadiusLevel reach = reasons.empty() ? BlastRadiusLevel::LOW : BlastRadiusLevel::MEDIUM;

    Json evidence = {
        {"is_empty", true},
        {"has_lifecycle", false},
        {"is_untagged", !has_owner},
        {"days_since_creation", round_half_even(age_days, 1)},
        {"create_time", c->created.isoformat()},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", reasons.empty() ? std::string(REASON_NONE) : reason},
        {"cost_estimate_quality", "exact"},
    };
    if (!notifications || !destinations.missed.empty()) {
      Json unchecked = Json::array();
      if (!notifications)
        unchecked.push_back("event notifications (s3:GetBucketNotificationConfiguration failed)");
      for (const auto& m : destinations.missed) unchecked.push_back(m);
      evidence["unchecked_dependencies"] = std::move(unchecked);
    }
    users.mark(evidence);
    s.mark_expired_exemption(evidence, c->tags);

    findings.push_back(s.finding({
        .resource_id = c->name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = c->tags,
        .impact_reach = reach,
        .ownership_signal = has_owner ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
        .estimated_monthly_waste_usd = 0.0,
        .adjusted_monthly_waste_usd = s.adjusted_waste(0.0),
    }));
  }
  return findings;
}

Remediation OrphanedS3Bucket::generate_remediation(const Finding& finding) const {
  const auto bucket = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string remove = "aws s3 rb s3://" + bucket.text + " --region " + region.text;
  const std::string where = "--bucket \"" + bucket.sanitized + "\" --region " + region.text;

  const auto guard = kit::account_guard(finding.account_id, finding.region);
  const std::vector<std::string> checks = {
      // One listing call each, never paginated: with --no-paginate the answer carries KeyCount (the
      // CLI's own paging would drop it and print None). A failed listing stops the script (set -e).
      "# Check for objects, object versions and delete markers: a versioned bucket keeps (and bills) its",
      "# noncurrent versions after its current objects are gone, and aws s3 rb fails on them",
      "COUNT=$(aws s3api list-objects-v2 " + where +
          " --no-paginate --max-keys 1 --query 'KeyCount' --output text)",
      "if [ \"$COUNT\" != \"0\" ]; then",
      "  echo \"Bucket " + bucket.sanitized + " is no longer empty. Aborting.\"",
      "  exit 1",
      "fi",
      "VERSIONS=$(aws s3api list-object-versions " + where +
          " --no-paginate --max-keys 1 --query 'length([Versions || `[]`, DeleteMarkers || `[]`][])' "
          "--output text)",
      "if [ \"$VERSIONS\" != \"0\" ]; then",
      "  echo \"WARNING: Bucket " + bucket.sanitized + " still holds object versions or delete markers.\"",
      "  echo \"Delete all object versions first, then re-run this script.\"",
      "  exit 1",
      "fi",
  };
  std::vector<std::string> script = {"#!/bin/bash", kit::remediation_header_line(rule), "# Bucket: " + bucket.sanitized,
                                     "set -euo pipefail", guard.value_or(""), ""};
  script.insert(script.end(), checks.begin(), checks.end());
  kit::append(script, {"", kit::confirm_or_stop("Delete bucket " + bucket.sanitized + "?"), "", remove,
                       "echo \"Deleted bucket " + bucket.sanitized + "\""});
  // The workflow runs the script's checks before the removal, not the bare command.
  std::vector<std::string> action = checks;
  action.push_back(remove);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, bucket.sanitized, "aws_s3_bucket.orphaned_" + kit::terraform_identifier(bucket.sanitized)),
      .openops = kit::lines(kit::approved_action_workflow(
          "remediate-" + bucket.sanitized, {"      message: \"Orphaned S3 bucket " + bucket.sanitized + "\""},
          kit::checked_action(guard, action))),
      .preconditions = {"Bucket is empty",
                        "Bucket versioning is disabled, or all object versions have been deleted",
                        "Bucket has no event notifications"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Recreate bucket with the same name and configuration"},
      .reversible = true,
      .risk_summary = "Bucket name may be claimed by another account after deletion",
  };
  if (const auto users = kit::evidence_dependents(finding.evidence); !users.empty()) {
    // Removing the bucket would break what uses it (and free its name for anyone to claim): advice only.
    remediation = kit::advice_for_dependents(
        std::move(remediation), rule, bucket.sanitized, users,
        {"# Advisory only: other resources use this bucket, so no command is proposed."},
        {"# Remove or repoint them first; then re-run the scan."});
    remediation.preconditions.emplace_back("Remove or repoint every resource that uses this bucket");
    remediation.risk_summary =
        "Advisory only: removing this bucket would break the resources that use it, and its name may be "
        "claimed by another account after deletion";
  }
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&bucket, &region});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

BlastRadiusLevel OrphanedS3Bucket::assess_impact_reach(aws::Session& session, const Json& resource,
                                                       const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  const std::string name = json_string(resource, "Name").value_or("");
  auto s3 = session.client("s3", region);
  const auto notifications = has_event_notifications(*s3, name, nullptr);
  // Unread notifications are no proof that nothing listens: rated as configured.
  DependencyContext context{.has_event_notifications = notifications.value_or(true)};
  return BlastRadiusAssessor().assess(context);
}

}  // namespace drossmark::rules::orphaned::orphan_bucket
