#include "rules/dependents_support.hpp"

#include "support/references_support.hpp"

namespace drossmark::testing {

void script_no_log_group_users(FakeAws& aws) {
  // The group's own filters and the account's policies; every source of the reference map answers none.
  aws.on("logs", "DescribeSubscriptionFilters", {{"subscriptionFilters", Json::array()}});
  aws.on("logs", "DescribeMetricFilters", {{"metricFilters", Json::array()}});
  aws.on("logs", "DescribeAccountPolicies", {{"accountPolicies", Json::array()}});
  script_no_references(aws);
}

namespace {
// An AWS "there is none" error, as a handler so that a test can replace it with handle().
FakeAws::Handler none(const char* code, const char* operation) {
  return [code, operation](const Json&, const std::string&) -> Json {
    throw aws::ServiceError(code, "none", 404, operation);
  };
}
}  // namespace

// Answers are handlers throughout, so that a test replaces any of them with FakeAws::handle.
void script_no_bucket_users(FakeAws& aws) {
  aws.handle("s3", "GetBucketReplication", none("ReplicationConfigurationNotFoundError", "GetBucketReplication"));
  aws.on("s3", "ListBucketInventoryConfigurations", {{"IsTruncated", false}});
  aws.on("s3", "ListBucketAnalyticsConfigurations", {{"IsTruncated", false}});
  aws.handle("s3", "GetBucketPolicy", none("NoSuchBucketPolicy", "GetBucketPolicy"));
  aws.handle("s3", "GetBucketWebsite", none("NoSuchWebsiteConfiguration", "GetBucketWebsite"));
  aws.on("s3", "GetBucketAcl",
         {{"Owner", {{"ID", "owner-id"}}},
          {"Grants", Json::array({{{"Grantee", {{"ID", "owner-id"}, {"Type", "CanonicalUser"}}},
                                   {"Permission", "FULL_CONTROL"}}})}});
  aws.on("cloudfront", "ListDistributions", {{"DistributionList", {{"Quantity", 0}, {"IsTruncated", false}}}});
  aws.on("athena", "ListWorkGroups", {{"WorkGroups", Json::array()}});
  aws.on("config", "DescribeDeliveryChannels", {{"DeliveryChannels", Json::array()}});
  aws.on("ec2", "DescribeFlowLogs", {{"FlowLogs", Json::array()}});
}

void script_no_warehouse_users(FakeAws& aws) {
  aws.on("redshift", "DescribeDataShares", {{"DataShares", Json::array()}});
  aws.on("redshift", "DescribeUsageLimits", {{"UsageLimits", Json::array()}});
  aws.on("redshift", "DescribeEndpointAuthorization", {{"EndpointAuthorizationList", Json::array()}});
  aws.on("redshift", "DescribeScheduledActions", {{"ScheduledActions", Json::array()}});
}

Json without_dependency_checks(Json evidence) {
  if (evidence.value("depended_on_by", Json()) != Json::array() ||
      evidence.value("dependency_checks_unread", Json()) != Json::array())
    return evidence;  // left in: the comparison then fails and shows them
  evidence.erase("depended_on_by");
  evidence.erase("dependency_checks_unread");
  return evidence;
}

void script_no_database_users(FakeAws& aws) {
  aws.on("rds", "DescribeDBClusters", {{"DBClusters", Json::array()}});
  aws.on("rds", "DescribeDBProxies", {{"DBProxies", Json::array()}});
  aws.on("rds", "DescribeBlueGreenDeployments", {{"BlueGreenDeployments", Json::array()}});
}

}  // namespace drossmark::testing
