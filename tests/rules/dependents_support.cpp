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
  script_no_references(aws);
  // A bucket whose versioning was never enabled: no Status.
  aws.fallback("s3", "GetBucketVersioning", Json::object());
  aws.handle("s3", "GetBucketPolicy", none("NoSuchBucketPolicy", "GetBucketPolicy"));
  aws.handle("s3", "GetBucketWebsite", none("NoSuchWebsiteConfiguration", "GetBucketWebsite"));
  aws.on("s3", "GetBucketAcl",
         {{"Owner", {{"ID", "owner-id"}}},
          {"Grants", Json::array({{{"Grantee", {{"ID", "owner-id"}, {"Type", "CanonicalUser"}}},
                                   {"Permission", "FULL_CONTROL"}}})}});
}

void script_no_warehouse_users(FakeAws& aws) { script_no_references(aws); }

Json without_dependency_checks(Json evidence) {
  if (evidence.value("depended_on_by", Json()) != Json::array() ||
      evidence.value("dependency_checks_unread", Json()) != Json::array())
    return evidence;  // left in: the comparison then fails and shows them
  evidence.erase("depended_on_by");
  evidence.erase("dependency_checks_unread");
  return evidence;
}

void script_no_database_users(FakeAws& aws) { script_no_references(aws); }

}  // namespace drossmark::testing
