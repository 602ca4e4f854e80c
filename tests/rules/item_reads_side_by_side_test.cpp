// Rules whose items each take reads of their own (a secret's replication, a repository's tags, a
// table's description, a load balancer's tags, a database's tags, an endpoint's description) make them
// side by side as soon as the listing is read, and still report in
// listing order; a read made ahead that failed is told once, where the walk meets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"
#include "drossmark/rules/idle/idle_nosql_table.hpp"
#include "drossmark/rules/modernization/extended_support_database.hpp"
#include "drossmark/rules/orphaned/dormant_credentials.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::RuleRun;
using drossmark::testing::scan_recording_lookups;

constexpr int ITEMS = 6;
const std::string SECRET_ARN = "arn:aws:secretsmanager:us-east-1:111122223333:secret:";
const std::string ELB_ARN = "arn:aws:elasticloadbalancing:us-east-1:111122223333:";
const std::string RDS_ARN = "arn:aws:rds:us-east-1:111122223333:db:";

// Answers the operation with `answer`, each call waiting (a few seconds at most) until two have been in
// flight at once: reads made one at a time never see two at once.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int now = 0;
  int peak = 0;
};
void answer_side_by_side(FakeAws& aws, const std::string& service, const std::string& operation,
                         const std::shared_ptr<InFlight>& state, FakeAws::Handler answer) {
  aws.handle(service, operation, [=](const Json& params, const std::string& region) {
    {
      std::unique_lock lock(state->mu);
      state->peak = std::max(state->peak, ++state->now);
      state->cv.notify_all();
      state->cv.wait_for(lock, std::chrono::seconds(3), [&] { return state->peak >= 2; });
      --state->now;
    }
    return answer(params, region);
  });
}

// Dormant primaries of a replicated secret, each described for its replicas.
std::shared_ptr<FakeAws> secrets_account(const std::shared_ptr<InFlight>& state, const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json list = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    list.push_back({{"ARN", SECRET_ARN + "s" + std::to_string(i)},
                    {"Name", "s" + std::to_string(i)},
                    {"CreatedDate", "2024-01-01T00:00:00+00:00"},
                    {"LastAccessedDate", "2024-06-01T00:00:00+00:00"},
                    {"PrimaryRegion", "us-east-1"}});
  aws->pages("secretsmanager", "ListSecrets", {{{"SecretList", list}}});
  answer_side_by_side(*aws, "secretsmanager", "DescribeSecret", state,
                      [=](const Json& p, const std::string&) {
                        if (p["SecretId"] == SECRET_ARN + failing)
                          throw aws::ServiceError("AccessDeniedException", "no", 400, "DescribeSecret");
                        return Json{{"ReplicationStatus", Json::array({{{"Region", "eu-west-1"}}})}};
                      });
  return aws;
}

// Repositories without a lifecycle policy, each read for its tags, its policy and its images.
std::shared_ptr<FakeAws> repositories_account(const std::shared_ptr<InFlight>& state,
                                              const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json repos = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    repos.push_back(
        {{"repositoryName", "r" + std::to_string(i)},
         {"repositoryArn", "arn:aws:ecr:us-east-1:111122223333:repository/r" + std::to_string(i)}});
  aws->pages("ecr", "DescribeRepositories", {{{"repositories", repos}}});
  answer_side_by_side(*aws, "ecr", "ListTagsForResource", state, [=](const Json& p, const std::string&) {
    if (p["resourceArn"] == "arn:aws:ecr:us-east-1:111122223333:repository/" + failing)
      throw aws::ServiceError("AccessDeniedException", "no", 400, "ListTagsForResource");
    return Json{{"tags", Json::array()}};
  });
  aws->fail("ecr", "GetLifecyclePolicy", "LifecyclePolicyNotFoundException", "none");
  aws->pages("ecr", "DescribeImages", {{{"imageDetails", Json::array()}}});
  return aws;
}

// Active tables that consumed nothing, each described, read for its tags and measured.
std::shared_ptr<FakeAws> tables_account(const std::shared_ptr<InFlight>& state, const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json names = Json::array();
  for (int i = 0; i < ITEMS; ++i) names.push_back("t" + std::to_string(i));
  aws->pages("dynamodb", "ListTables", {{{"TableNames", names}}});
  answer_side_by_side(*aws, "dynamodb", "DescribeTable", state, [=](const Json& p, const std::string&) {
    const std::string name = p["TableName"];
    if (name == failing) throw aws::ServiceError("AccessDeniedException", "no", 400, "DescribeTable");
    return Json{{"Table",
                 {{"TableName", name},
                  {"TableArn", "arn:aws:dynamodb:us-east-1:111122223333:table/" + name},
                  {"TableStatus", "ACTIVE"},
                  {"TableSizeBytes", 4096},
                  {"CreationDateTime", "2024-01-01T00:00:00+00:00"},
                  {"BillingModeSummary", {{"BillingMode", "PAY_PER_REQUEST"}}}}}};
  });
  aws->pages("dynamodb", "ListTagsOfResource", {{{"Tags", Json::array()}}});
  aws->on("dynamodb", "DescribeKinesisStreamingDestination",
          {{"KinesisDataStreamDestinations", Json::array()}});
  aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  return aws;
}

// Application load balancers without target groups or traffic, each read for its tags.
std::shared_ptr<FakeAws> load_balancers_account(const std::shared_ptr<InFlight>& state,
                                                const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json lbs = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    lbs.push_back({{"LoadBalancerArn", ELB_ARN + "loadbalancer/app/lb" + std::to_string(i) + "/1"},
                   {"LoadBalancerName", "lb" + std::to_string(i)},
                   {"Type", "application"}});
  aws->on("elbv2", "DescribeLoadBalancers", {{"LoadBalancers", lbs}});
  answer_side_by_side(*aws, "elbv2", "DescribeTags", state, [=](const Json& p, const std::string&) {
    const std::string arn = p.at("ResourceArns").at(0);
    if (arn == ELB_ARN + failing) throw aws::ServiceError("AccessDenied", "no", 400, "DescribeTags");
    return Json{{"TagDescriptions", {{{"ResourceArn", arn}, {"Tags", Json::array()}}}}};
  });
  aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
  aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  return aws;
}

// Databases on an engine version AWS bills Extended Support for, each read for its tags.
std::shared_ptr<FakeAws> extended_support_account(const std::shared_ptr<InFlight>& state,
                                                  const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json dbs = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    dbs.push_back({{"DBInstanceIdentifier", "db" + std::to_string(i)},
                   {"DBInstanceArn", RDS_ARN + "db" + std::to_string(i)},
                   {"Engine", "mysql"},
                   {"EngineVersion", "5.7.44"},
                   {"DBInstanceClass", "db.r5.xlarge"}});
  aws->pages("rds", "DescribeDBInstances", {{{"DBInstances", dbs}}});
  answer_side_by_side(*aws, "rds", "ListTagsForResource", state, [=](const Json& p, const std::string&) {
    if (p["ResourceName"] == RDS_ARN + failing)
      throw aws::ServiceError("AccessDenied", "no", 400, "ListTagsForResource");
    return Json{{"TagList", Json::array()}};
  });
  return aws;
}

// Endpoints in service that were never invoked, each described for its configuration.
std::shared_ptr<FakeAws> endpoints_account(const std::shared_ptr<InFlight>& state,
                                           const std::string& failing) {
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  Json endpoints = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    endpoints.push_back(
        {{"EndpointName", "ep" + std::to_string(i)},
         {"EndpointArn", "arn:aws:sagemaker:us-east-1:111122223333:endpoint/ep" + std::to_string(i)},
         {"EndpointStatus", "InService"}});
  aws->on("sagemaker", "ListEndpoints", {{"Endpoints", endpoints}});
  aws->on("sagemaker", "ListTags", {{"Tags", Json::array()}});
  answer_side_by_side(*aws, "sagemaker", "DescribeEndpoint", state, [=](const Json& p, const std::string&) {
    if (p["EndpointName"] == failing) throw aws::ServiceError("AccessDenied", "no", 400, "DescribeEndpoint");
    return Json{{"EndpointName", p["EndpointName"]}, {"EndpointConfigName", "cfg"}};
  });
  aws->on(
      "sagemaker", "DescribeEndpointConfig",
      {{"EndpointConfigName", "cfg"},
       {"ProductionVariants",
        {{{"VariantName", "AllTraffic"}, {"InstanceType", "ml.m5.large"}, {"InitialInstanceCount", 1}}}}});
  aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  return aws;
}

struct Case {
  std::string name;
  std::function<std::shared_ptr<FakeAws>(const std::shared_ptr<InFlight>&, const std::string& failing)>
      account;
  std::function<RuleRun(FakeAws&)> run;
  std::string service, operation;            // the item's read that waits for another
  std::function<std::string(int)> resource;  // the finding of the i-th item
  std::string failed_operation;              // as the walk records a failed read of it
};

std::vector<Case> cases() {
  return {
      {"dormant secrets' replication", secrets_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::dormant_credentials::UnusedSecret(), *aws.session(),
                                       "us-east-1");
       },
       "secretsmanager", "DescribeSecret", [](int i) { return SECRET_ARN + "s" + std::to_string(i); },
       "secretsmanager:DescribeSecret"},
      {"repositories' tags, policies and images", repositories_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::registry_without_lifecycle::ECRNoLifecyclePolicy(),
                                       *aws.session(), "us-east-1");
       },
       "ecr", "ListTagsForResource", [](int i) { return "r" + std::to_string(i); },
       "ecr:ListTagsForResource"},
      {"tables' descriptions, tags and consumption", tables_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(
             idle::idle_nosql_table::IdleDynamoDBTable(drossmark::testing::snapshot_of(Json::object())),
             *aws.session(), "us-east-1");
       },
       "dynamodb", "DescribeTable", [](int i) { return "t" + std::to_string(i); }, "dynamodb:DescribeTable"},
      {"load balancers' tags, target groups and traffic", load_balancers_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(idle::dormant_load_balancer::IdleLoadBalancer(), *aws.session(),
                                       "us-east-1");
       },
       "elbv2", "DescribeTags",
       [](int i) { return ELB_ARN + "loadbalancer/app/lb" + std::to_string(i) + "/1"; },
       "elasticloadbalancing:DescribeTags"},
      {"Extended Support databases' tags", extended_support_account,
       [](FakeAws& aws) {
         const Json rates = {{"mysql_5.7_year1_2", {{"us-east-1", 0.1}}},
                             {"mysql_5.7_year3", {{"us-east-1", 0.2}}}};
         return scan_recording_lookups(
             modernization::extended_support_database::RDSExtendedSupport(
                 drossmark::testing::snapshot_of({{"rds_extended_support", rates}})),
             *aws.session(), "us-east-1");
       },
       "rds", "ListTagsForResource", [](int i) { return "db" + std::to_string(i); },
       "rds:ListTagsForResource"},
      {"endpoints' descriptions, configurations and invocations", endpoints_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(idle::idle_inference_endpoint::IdleSageMakerEndpoint(), *aws.session(),
                                       "us-east-1");
       },
       "sagemaker", "DescribeEndpoint", [](int i) { return "ep" + std::to_string(i); },
       "sagemaker:DescribeEndpoint"},
  };
}

TEST(ItemReadsSideBySide, EachItemsReadsRunAtOnceAndFindingsKeepListingOrder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<InFlight>();
    auto aws = c.account(state, "");
    const RuleRun run = c.run(*aws);
    EXPECT_GE(state->peak, 2);
    // Each item read once, whether ahead or by the walk.
    EXPECT_EQ(aws->calls(c.service, c.operation).size(), static_cast<std::size_t>(ITEMS));
    ASSERT_EQ(run.findings.size(), static_cast<std::size_t>(ITEMS));
    for (int i = 0; i < ITEMS; ++i) EXPECT_EQ(run.findings[i].resource_id, c.resource(i)) << i;
    EXPECT_TRUE(run.lookups.empty());
  }
}

// A read made ahead that fails is not made again: the walk meets its failure in the item's turn and
// records it once, as a serial walk did, and its neighbours are judged as before.
TEST(ItemReadsSideBySide, AFailedReadAheadIsToldOnceByTheWalk) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<InFlight>();
    auto aws = c.account(state, c.resource(2).substr(c.resource(2).rfind(':') + 1));
    const RuleRun run = c.run(*aws);
    EXPECT_EQ(aws->calls(c.service, c.operation).size(), static_cast<std::size_t>(ITEMS));
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, c.failed_operation);
    std::vector<std::string> reported;
    for (const auto& f : run.findings) reported.push_back(f.resource_id);
    std::vector<std::string> expected;
    for (int i = 0; i < ITEMS; ++i)
      // A secret whose replicas could not be read is still reported (the place named unread).
      if (i != 2 || c.service == "secretsmanager") expected.push_back(c.resource(i));
    EXPECT_EQ(reported, expected);
  }
}

}  // namespace
}  // namespace drossmark::rules
