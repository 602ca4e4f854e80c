/*
 * Answers what else depends on a Redshift cluster before it is paused or removed. Four region-wide
 * listings are each turned into a multimap from cluster identifier or namespace ARN to a ready
 * sentence, and of() looks the cluster up in them. The first of() triggers the reads; later calls
 * on the same object reuse sources_. A listing that could not be read is reported as unread, so
 * that its silence is not taken for an absence of dependents. The closing functions give the
 * matching call plan and the remediation preconditions.
 */
#include "drossmark/rules/kit/warehouse_dependents.hpp"

#include "drossmark/rules/kit/evidence.hpp"

namespace drossmark::rules::kit {
namespace {

// A missing key, a non-string value and a parent that is not an object all come back as the empty
// string, so a field left out of an AWS answer does not throw here.
std::string text_at(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Datashares the account produces, by producer namespace ARN, when a consumer is associated.
WarehouseDependents::Uses read_datashares(::aws::Client& redshift) {
  WarehouseDependents::Uses uses;
  for (const Json& page : redshift.paginate_all("DescribeDataShares"))
    for (const Json& share : members(page, "DataShares")) {
      std::string consumers;
      for (const Json& a : members(share, "DataShareAssociations")) {
        const std::string status = text_at(a, "Status");
        // Only these two statuses drop a consumer; an association still waiting for authorization
        // counts as a use.
        if (status == "REJECTED" || status == "DEAUTHORIZED") continue;
        consumers += (consumers.empty() ? "" : ", ") + text_at(a, "ConsumerIdentifier");
      }
      if (consumers.empty()) continue;
      uses.emplace(text_at(share, "ProducerArn"),
                   "datashare " + text_at(share, "DataShareArn") + " is consumed by " + consumers);
    }
  return uses;
}

WarehouseDependents::Uses read_usage_limits(::aws::Client& redshift) {
  WarehouseDependents::Uses uses;
  for (const Json& page : redshift.paginate_all("DescribeUsageLimits"))
    for (const Json& limit : members(page, "UsageLimits"))
      uses.emplace(text_at(limit, "ClusterIdentifier"),
                   "usage limit " + text_at(limit, "UsageLimitId") + " (" + text_at(limit, "FeatureType") +
                       ", breach action " + text_at(limit, "BreachAction") + ")");
  return uses;
}

WarehouseDependents::Uses read_endpoint_authorizations(::aws::Client& redshift) {
  WarehouseDependents::Uses uses;
  for (const Json& page : redshift.paginate_all("DescribeEndpointAuthorization"))
    for (const Json& auth : members(page, "EndpointAuthorizationList")) {
      if (text_at(auth, "Status") == "Revoking") continue;
      uses.emplace(text_at(auth, "ClusterIdentifier"),
                   "account " + text_at(auth, "Grantee") + " is authorized to reach it through Redshift-managed VPC "
                   "endpoints");
    }
  return uses;
}

WarehouseDependents::Uses read_scheduled_actions(::aws::Client& redshift) {
  WarehouseDependents::Uses uses;
  for (const Json& page : redshift.paginate_all("DescribeScheduledActions"))
    for (const Json& action : members(page, "ScheduledActions")) {
      if (text_at(action, "State") == "DISABLED") continue;
      const Json* target = json_object(action, "TargetAction");
      if (!target) continue;
      // The cluster identifier sits inside an object named after the operation, so each kind is
      // tried in turn. The kind goes into the text because a resize and a pause ask for different
      // handling.
      for (const char* kind : {"ResizeCluster", "PauseCluster", "ResumeCluster"})
        if (const Json* t = json_object(*target, kind))
          uses.emplace(text_at(*t, "ClusterIdentifier"),
                       std::string("scheduled action '") + text_at(action, "ScheduledActionName") + "' (" + kind +
                           ", " + text_at(action, "Schedule") + ") targets it");
    }
  return uses;
}

}  // namespace

void WarehouseDependents::read_region() {
  if (read_) return;
  read_ = true;
  auto redshift = s_.client("redshift");
  auto source = [&](const std::string& name, const std::string& operation,
                    Uses (*read)(::aws::Client&)) {
    // The operation is stored beside the result because of() names it when uses is null, the sign
    // that the read failed.
    sources_.push_back({operation, shared_recorded<Uses>(s_, name, operation, [&] { return read(*redshift); })});
  };
  source("redshift:datashares-by-producer", "redshift:DescribeDataShares", read_datashares);
  source("redshift:endpoint-authorizations", "redshift:DescribeEndpointAuthorization", read_endpoint_authorizations);
  source("redshift:scheduled-actions-by-cluster", "redshift:DescribeScheduledActions", read_scheduled_actions);
  source("redshift:usage-limits", "redshift:DescribeUsageLimits", read_usage_limits);
}

Dependents WarehouseDependents::of(const Json& cluster) {
  read_region();
  Dependents d;
  const std::string id = text_at(cluster, "ClusterIdentifier");
  const std::string ns = text_at(cluster, "ClusterNamespaceArn");
  for (const auto& src : sources_) {
    if (!src.uses) {
      d.add_unread(src.operation);
      continue;
    }
    // Datashares are filed under the namespace ARN and the other three listings under the
    // identifier; trying both keys on each source lets one loop serve them all.
    for (const std::string& key : {id, ns}) {
      // A listing entry without its cluster key was filed under the empty string; a cluster
      // lacking a namespace ARN would otherwise match it.
      if (key.empty()) continue;
      auto [lo, hi] = src.uses->equal_range(key);
      for (auto it = lo; it != hi; ++it) d.add(it->second);
    }
  }
  // The snapshot copy is read from the cluster entry itself and costs no call.
  if (const Json* copy = json_object(cluster, "ClusterSnapshotCopyStatus"))
    if (const std::string to = text_at(*copy, "DestinationRegion"); !to.empty())
      d.add("its snapshots are copied to " + to + " (cross-region snapshot copy)");
  return d;
}

// Must name the same four operations as read_region, or the dry-run plan misstates what a scan
// calls.
std::vector<core::rehearsal::ApiCallDescriptor> warehouse_dependent_calls() {
  using core::rehearsal::ApiCallDescriptor;
  return {ApiCallDescriptor("redshift", "describe_data_shares", "fixed", 1,
                            "Datashares the clusters produce for consumers (shared)"),
          ApiCallDescriptor("redshift", "describe_endpoint_authorization", "fixed", 1,
                            "Accounts authorized to reach the clusters (shared)"),
          ApiCallDescriptor("redshift", "describe_scheduled_actions", "fixed", 1,
                            "Scheduled actions targeting the clusters (shared)"),
          ApiCallDescriptor("redshift", "describe_usage_limits", "fixed", 1,
                            "Usage limits set on the clusters (shared)")};
}

std::vector<std::string> dependent_preconditions(const Json& evidence, const std::string& action) {
  std::vector<std::string> out;
  for (const auto& used : evidence_dependents(evidence))
    out.push_back("Before you " + action + ", settle what uses the cluster: " + used);
  return out;
}

}  // namespace drossmark::rules::kit
