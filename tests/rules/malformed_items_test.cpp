// One malformed entry of an AWS answer never leaves a whole region unjudged: each rule skips that entry
// with a failed look-up naming it, judges its neighbours, and the run is partial.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/commitment_mismatch/cache_without_reservations.hpp"
#include "drossmark/rules/commitment_mismatch/reservation_expiry_lookahead.hpp"
#include "drossmark/rules/commitment_mismatch/underused_provisioned_throughput.hpp"
#include "drossmark/rules/modernization/tasks_without_graviton.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/orphan_firewall_group.hpp"
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/overprovisioned/batchable_model_traffic.hpp"
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"
#include "drossmark/rules/overprovisioned/redundant_audit_trail.hpp"
#include "drossmark/rules/overprovisioned/storage_class_fit.hpp"
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules {
namespace {
using core::detector_core::BaseRule;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

const std::string ACCOUNT = drossmark::testing::TEST_ACCOUNT;

// Dates count back from the fixed scan time rather than the wall clock, so days_ago(200) is the
// same 200-day age on every run.
std::string days_ago(double days) { return scan_time().plus_days(-days).isoformat(); }

// Looks for the text anywhere in the serialised parameters of each recorded call, whichever field
// holds it. A short text such as "good" therefore has to be absent from the other entries of the
// same fake account, or a call made for the wrong entry would count.
bool called_with(const FakeAws& aws, const std::string& service, const std::string& operation,
                 const std::string& text) {
  for (const auto& call : aws.calls(service, operation))
    if (call.params.dump().find(text) != std::string::npos) return true;
  return false;
}

// An account whose other reads answer nothing (no tags, no references, no metrics).
std::shared_ptr<FakeAws> lenient_account() {
  // A new fake account is built on each call, so the calls recorded for one case cannot satisfy
  // the check of another.
  auto aws = drossmark::testing::fake_account();
  aws->lenient();
  // What names a resource answers as AWS does when it holds nothing (its listings with their empty lists).
  drossmark::testing::script_no_references(*aws);
  return aws;
}

// Plants two separate faults: the service listing holds the number 5 beside the good ARN, and the
// description holds bad_service. Both ECS cases therefore expect two skipped look-ups, the
// listing's first. The good service must carry a "serviceArn", because the listing is built from
// it.
std::shared_ptr<FakeAws> ecs_account(const Json& good_service, const Json& bad_service) {
  auto aws = lenient_account();
  const std::string cluster = "arn:aws:ecs:us-east-1:" + ACCOUNT + ":cluster/c1";
  aws->pages("ecs", "ListClusters", {{{"clusterArns", {cluster}}}});
  aws->pages("ecs", "ListServices", {{{"serviceArns", {good_service["serviceArn"], 5}}}});
  aws->on("ecs", "DescribeServices", {{"services", {good_service, bad_service}}});
  // The family and revision agree with the task definition ARN ending in "web:3" that the Graviton
  // case puts on its good service.
  aws->on("ecs", "DescribeTaskDefinition", {{"taskDefinition", {{"family", "web"}, {"revision", 3}}}});
  return aws;
}

// Serves both rules that need a bucket's name. The second bucket has the number 5 as its name, and
// the expected look-up still reads as an entry without "Name": a value of the wrong type counts as
// a missing one.
std::shared_ptr<FakeAws> buckets_account() {
  auto aws = lenient_account();
  aws->on("s3", "ListBuckets", {{"Buckets", {{{"Name", "good"}, {"CreationDate", days_ago(400)}}, {{"Name", 5}}}}});
  return aws;
}

// One row of the table: a rule, the account it scans and what the run must show. Rule and account
// are factories rather than objects, so each row starts with no calls recorded and nothing
// remembered from the row before.
struct Case {
  const char* name;
  std::function<std::unique_ptr<BaseRule>()> rule;
  std::function<std::shared_ptr<FakeAws>()> account;
  // The failed look-ups the run records: the malformed entries, named.
  std::vector<std::string> skipped;
  // Whether the good neighbour was judged (its finding, or the look-ups judging it made).
  std::function<bool(const drossmark::testing::RuleRun&, const FakeAws&)> judged;
};

// Fits only the rules that report the good entry under this fixture. Where the fake account's
// silence may yield no finding, a row looks for a call that judging the entry makes.
bool has_finding(const drossmark::testing::RuleRun& run, const std::string& id) {
  return drossmark::testing::finding_for(run.findings, id) != nullptr;
}

// Each row mixes one good entry with a malformed one and checks two things independently: the
// exact list of failed look-ups, and proof that the good entry was still judged. A rule that drops
// the whole answer fails the second check, and one that drops the bad entry silently fails the
// first.
TEST(MalformedItems, OneMalformedEntryIsSkippedAndItsNeighboursJudged) {
  const std::string pt_arn = "arn:aws:bedrock:us-east-1:" + ACCOUNT + ":provisioned-model/pt-good";
  const std::string model_arn = "arn:aws:bedrock:us-east-1:" + ACCOUNT + ":custom-model/good";
  const std::string bad_model_arn = "arn:aws:bedrock:us-east-1:" + ACCOUNT + ":custom-model/bad";
  const std::string task_def = "arn:aws:ecs:us-east-1:" + ACCOUNT + ":task-definition/web:3";
  const std::string good_service_arn = "arn:aws:ecs:us-east-1:" + ACCOUNT + ":service/c1/web";
  const std::string trail_arn = "arn:aws:cloudtrail:us-east-1:" + ACCOUNT + ":trail/";
  // The expected names follow one pattern. An entry whose identifier is readable is named by it,
  // as in "ec2:DescribeReservedInstances ri-bad"; one whose identifier is unusable is named by the
  // field it lacks, as in (an entry without "GroupId").
  const Case cases[] = {
      {"reserved cache nodes: a cluster whose id is no text",
       [] { return std::make_unique<commitment_mismatch::cache_without_reservations::ElastiCacheClustersWithoutReservedNodes>(); },
       [] {
         auto aws = lenient_account();
         // Takes the id as Json so that the same record can carry text or a number. All other
         // fields are identical, which leaves the id as the only reason the second cluster can be
         // skipped.
         auto cluster = [](const Json& id) {
           return Json{{"CacheClusterId", id}, {"CacheNodeType", "cache.r5.large"}, {"Engine", "redis"},
                       {"NumCacheNodes", 1}, {"CacheClusterStatus", "available"},
                       {"CacheClusterCreateTime", days_ago(200)}};
         };
         aws->pages("elasticache", "DescribeCacheClusters", {{{"CacheClusters", {cluster("good"), cluster(7)}}}});
         return aws;
       },
       {"elasticache:DescribeCacheClusters (an entry without \"CacheClusterId\")"},
       [](const auto& run, const auto&) { return has_finding(run, "good"); }},
      {"reservation expiry: an end that is no time",
       [] { return std::make_unique<commitment_mismatch::reservation_expiry_lookahead::RIExpirationLookahead>(); },
       [] {
         auto aws = lenient_account();
         // The good reservation ends ten days after the scan, near enough for the rule to report
         // it. The bad one keeps a readable id, so its skipped look-up can name ri-bad even though
         // its end cannot be parsed.
         aws->on("ec2", "DescribeReservedInstances",
                 {{"ReservedInstances",
                   {{{"ReservedInstancesId", "ri-good"}, {"End", scan_time().plus_days(10).isoformat()}},
                    {{"ReservedInstancesId", "ri-bad"}, {"End", "next week"}}}}});
         return aws;
       },
       {"ec2:DescribeReservedInstances ri-bad"},
       [](const auto& run, const auto&) { return has_finding(run, "ri-good"); }},
      {"provisioned throughput: an entry whose ARN is no text",
       [] { return std::make_unique<commitment_mismatch::underused_provisioned_throughput::UnderUtilisedBedrockPT>(); },
       [pt_arn] {
         auto aws = lenient_account();
         // The good entry's ARN ends in "pt-good", the text the check then looks for in the metric
         // request. The other entry has a valid status, so it is its numeric ARN that gets it
         // skipped.
         aws->on("bedrock", "ListProvisionedModelThroughputs",
                 {{"provisionedModelSummaries",
                   {{{"provisionedModelArn", pt_arn}, {"status", "InService"}, {"modelUnits", 1}},
                    {{"provisionedModelArn", 5}, {"status", "InService"}}}}});
         return aws;
       },
       {"bedrock:ListProvisionedModelThroughputs (an entry without \"provisionedModelArn\")"},
       [](const auto&, const auto& aws) { return called_with(aws, "cloudwatch", "GetMetricStatistics", "pt-good"); }},
      {"tasks without Graviton: a service ARN and a task definition that are no text",
       [] { return std::make_unique<modernization::tasks_without_graviton::ECSTasksNotUsingGraviton>(); },
       [good_service_arn, task_def] {
         // The bad service has a readable ARN but the number 7 as its task definition, so it is
         // skipped under "arn:bad". This rule reports task definitions, not services, which is why
         // the check looks for the task definition's ARN.
         return ecs_account({{"serviceArn", good_service_arn}, {"serviceName", "web"}, {"launchType", "FARGATE"},
                             {"taskDefinition", task_def}},
                            {{"serviceArn", "arn:bad"}, {"launchType", "FARGATE"}, {"taskDefinition", 7}});
       },
       {"ecs:ListServices (an entry that is not a name)", "ecs:DescribeServices arn:bad"},
       [task_def](const auto& run, const auto&) { return has_finding(run, task_def); }},
      {"Fargate autoscaling: a service without a name",
       [] { return std::make_unique<overprovisioned::fargate_without_autoscaling::ECSFargateServiceWithoutAutoscaling>(); },
       [good_service_arn] {
         // Both services share every field that makes them candidates, so they differ only in
         // identity: the bad one has an ARN and no "serviceName". Here the finding is filed under
         // the service's ARN.
         const Json common = {{"status", "ACTIVE"}, {"desiredCount", 4}, {"launchType", "FARGATE"}};
         Json good = common, bad = common;
         good["serviceArn"] = good_service_arn;
         good["serviceName"] = "web";
         bad["serviceArn"] = "arn:bad";
         return ecs_account(good, bad);
       },
       {"ecs:ListServices (an entry that is not a name)", "ecs:DescribeServices arn:bad"},
       [good_service_arn](const auto& run, const auto&) { return has_finding(run, good_service_arn); }},
      {"orphan bucket: a creation date that is no time",
       [] { return std::make_unique<orphaned::orphan_bucket::OrphanedS3Bucket>(); },
       [] {
         auto aws = lenient_account();
         // Both buckets have usable names, so the skip is recorded as "s3:ListBuckets bad". The
         // good bucket counts as judged once its location is asked for, a call made for that
         // bucket by name.
         aws->on("s3", "ListBuckets",
                 {{"Buckets", {{{"Name", "good"}, {"CreationDate", days_ago(400)}},
                               {{"Name", "bad"}, {"CreationDate", "last tuesday"}}}}});
         return aws;
       },
       {"s3:ListBuckets bad"},
       [](const auto&, const auto& aws) { return called_with(aws, "s3", "GetBucketLocation", "good"); }},
      {"orphan security group: a group without an id",
       [] { return std::make_unique<orphaned::orphan_firewall_group::OrphanedSecurityGroup>(); },
       [] {
         auto aws = lenient_account();
         // The second group has a name but no id at all, unlike the rows where the field is
         // present with the wrong type. Both kinds are recorded the same way, by the missing
         // field.
         aws->pages("ec2", "DescribeSecurityGroups",
                    {{{"SecurityGroups", {{{"GroupId", "sg-good"}, {"GroupName", "g"}}, {{"GroupName", "x"}}}}}});
         return aws;
       },
       {"ec2:DescribeSecurityGroups (an entry without \"GroupId\")"},
       // The good group reached its interface check (the region's interfaces are listed once).
       [](const auto&, const auto& aws) { return !aws.calls("ec2", "DescribeNetworkInterfaces").empty(); }},
      {"orphan image: a creation date that is no time",
       [] { return std::make_unique<orphaned::orphan_machine_image::OrphanedAMI>(); },
       [] {
         auto aws = lenient_account();
         aws->on("ec2", "DescribeImages",
                 {{"Images", {{{"ImageId", "ami-good"}, {"CreationDate", days_ago(200)}},
                              {{"ImageId", "ami-bad"}, {"CreationDate", "someday"}}}}});
         return aws;
       },
       {"ec2:DescribeImages ami-bad"},
       // The good image reached its instance check (the region's instances are listed once).
       [](const auto&, const auto& aws) { return !aws.calls("ec2", "DescribeInstances").empty(); }},
      {"unused custom model: a creation time that is no time",
       [] { return std::make_unique<orphaned::unused_custom_model::UnusedCustomBedrockModel>(); },
       [model_arn, bad_model_arn] {
         auto aws = lenient_account();
         // The two ARNs differ in their last part, "good" against "bad", and neither contains the
         // other, so a tag request for the bad model cannot pass for one about the good model.
         aws->pages("bedrock", "ListCustomModels",
                    {{{"modelSummaries", {{{"modelArn", model_arn}, {"creationTime", days_ago(200)}},
                                          {{"modelArn", bad_model_arn}, {"creationTime", "yesterday"}}}}}});
         return aws;
       },
       {"bedrock:ListCustomModels " + bad_model_arn},
       [model_arn](const auto&, const auto& aws) {
         return called_with(aws, "bedrock", "ListTagsForResource", model_arn);
       }},
      {"redundant trail: a listed trail without an ARN",
       [] { return std::make_unique<overprovisioned::redundant_audit_trail::RedundantCloudTrail>(); },
       [trail_arn] {
         auto aws = lenient_account();
         const Json org = {{"TrailARN", trail_arn + "org"}, {"Name", "org"}, {"HomeRegion", "us-east-1"}};
         const Json local = {{"TrailARN", trail_arn + "local"}, {"Name", "local"}, {"HomeRegion", "us-east-1"}};
         // The malformed third trail appears only in this listing and not in the descriptions
         // below, so exactly one skipped look-up is expected.
         aws->pages("cloudtrail", "ListTrails", {{{"Trails", {org, local, {{"Name", "x"}, {"TrailARN", 5}}}}}});
         Json org_record = org, local_record = local;
         // Only the described records say whether a trail is multi-region. One that covers all
         // regions beside a single-region one gives the rule a possible duplicate to compare.
         org_record["IsMultiRegionTrail"] = true;
         local_record["IsMultiRegionTrail"] = false;
         aws->on("cloudtrail", "DescribeTrails", {{"trailList", {org_record, local_record}}});
         return aws;
       },
       {"cloudtrail:ListTrails (an entry without \"TrailARN\")"},
       [trail_arn](const auto&, const auto& aws) {
         // Reading the local trail's event selectors shows that the comparison went ahead with the
         // two good trails despite the third.
         return called_with(aws, "cloudtrail", "GetEventSelectors", trail_arn + "local");
       }},
      {"storage class: a bucket whose name is no text",
       [] { return std::make_unique<overprovisioned::storage_class_fit::S3StorageClassOptimization>(); },
       buckets_account,
       {"s3:ListBuckets (an entry without \"Name\")"},
       [](const auto&, const auto& aws) { return called_with(aws, "s3", "GetBucketLocation", "good"); }},
      {"versioning without lifecycle: a bucket whose name is no text",
       [] { return std::make_unique<overprovisioned::versioning_without_lifecycle::VersioningWithoutLifecycle>(); },
       buckets_account,
       {"s3:ListBuckets (an entry without \"Name\")"},
       [](const auto&, const auto& aws) { return called_with(aws, "s3", "GetBucketLocation", "good"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = c.account();
    const auto rule = c.rule();
    // Declared outside the assertion because the checks below still need the result. If a rule
    // throws, the fatal assertion ends the test there and the later rows do not run.
    drossmark::testing::RuleRun run;
    ASSERT_NO_THROW(run = drossmark::testing::scan_recording_lookups(*rule, *aws->session(), "us-east-1"));
    std::vector<std::string> skipped;
    for (const auto& lookup : run.lookups) {
      skipped.push_back(lookup.operation);
      // Each skipped entry counts as exactly one unjudged item, so two bad entries must give two
      // look-ups and not one look-up with a count of two.
      EXPECT_EQ(lookup.unjudged, 1) << lookup.operation;
    }
    // Compares order and number as well as text, so an additional failed look-up, for instance one
    // raised while judging the good neighbour, fails the row too.
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_TRUE(c.judged(run, *aws));
  }
}

// A reference entry that cannot be read is an unread point, never "no reference": the groups and
// models it might name are not called unused on its account.
TEST(MalformedItems, AnUnreadableReferenceIsNoProofOfDisuse) {
  {
    auto aws = lenient_account();
    // The rule of sg-other refers to a group whose id is the number 5. That could have been any
    // group, sg-lonely included.
    const Json pair_without_id = {{"UserIdGroupPairs", {{{"GroupId", 5}}}}};
    aws->pages("ec2", "DescribeSecurityGroups",
               {{{"SecurityGroups",
                  {{{"GroupId", "sg-lonely"}, {"GroupName", "lonely"}},
                   {{"GroupId", "sg-other"}, {"GroupName", "other"}, {"IpPermissions", {pair_without_id}}}}}}});
    // With no network interfaces, neither group is in use through an attachment, which leaves the
    // unreadable rule as the open question.
    aws->on("ec2", "DescribeNetworkInterfaces", {{"NetworkInterfaces", Json::array()}});
    auto run = drossmark::testing::scan_recording_lookups(orphaned::orphan_firewall_group::OrphanedSecurityGroup(),
                                                          *aws->session(), "us-east-1");
    // Without this the loop below would pass on an empty list. The groups are still reported here,
    // but with a wider impact than LOW and with the unread rule named in the evidence.
    ASSERT_FALSE(run.findings.empty());
    for (const auto& f : run.findings) {
      EXPECT_NE(f.impact_reach, core::schemas::BlastRadiusLevel::LOW) << f.resource_id;
      EXPECT_NE(f.evidence.dump().find("rules of security group sg-other"), std::string::npos) << f.resource_id;
    }
    // Guards the index on the next line. Only the first look-up is checked, so further ones would
    // not fail the test.
    ASSERT_FALSE(run.lookups.empty());
    EXPECT_EQ(run.lookups[0].operation, "ec2:DescribeSecurityGroups");
  }
  {
    // A deployment that cannot be read may be how any custom model is invoked.
    const std::string model_arn = "arn:aws:bedrock:us-east-1:" + ACCOUNT + ":custom-model/good";
    auto aws = lenient_account();
    aws->pages("bedrock", "ListCustomModels",
               {{{"modelSummaries", {{{"modelArn", model_arn}, {"creationTime", days_ago(200)}}}}}});
    // The deployment's own ARN is the number 9, while the model is 200 days old like the good one
    // in the table above. Unlike the security groups, which are reported with a caveat, the model
    // must not be reported at all.
    aws->pages("bedrock", "ListCustomModelDeployments",
               {{{"modelDeploymentSummaries", {{{"modelArn", model_arn}, {"customModelDeploymentArn", 9}}}}}});
    auto run = drossmark::testing::scan_recording_lookups(orphaned::unused_custom_model::UnusedCustomBedrockModel(),
                                                          *aws->session(), "us-east-1");
    EXPECT_TRUE(run.findings.empty());
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "bedrock:ListCustomModelDeployments");
    // The field is present but holds a number, and the error is still "MissingField".
    EXPECT_EQ(run.lookups[0].error_code, "MissingField");
  }
  {
    // The region's daily profile is the one item the batch rule judges: a model dimension that cannot
    // be read leaves it unknown.
    auto aws = lenient_account();
    // The only metric has a "ModelId" dimension whose value is the number 5, so there is no good
    // neighbour here: the expected outcome is no finding and one failed look-up.
    aws->pages("cloudwatch", "ListMetrics",
               {{{"Metrics", {{{"Dimensions", {{{"Name", "ModelId"}, {"Value", 5}}}}}}}}});
    auto run = drossmark::testing::scan_recording_lookups(
        overprovisioned::batchable_model_traffic::BatchCompatibleBedrockTraffic(), *aws->session(), "us-east-1");
    EXPECT_TRUE(run.findings.empty());
    // Fatal, because the next line reads the first look-up and would index an empty list if none
    // had been recorded.
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, "cloudwatch:ListMetrics");
  }
}

}  // namespace
}  // namespace drossmark::rules
