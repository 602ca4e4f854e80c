// Rules whose items each take reads of their own (a secret's replication, a repository's tags, policy,
// images and manifests, a table's description, a load balancer's tags, a database's tags, an endpoint's
// description, each of an idle function's reads, a bucket's size, versioning, notifications and own
// tags) make them side by side as soon as the listing is read, and still report in listing order; a read
// made ahead that failed is told once, where the walk meets it. Each item's document is read once,
// however many readers (the rule, the reference map) ask for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "drossmark/rules/commitment_mismatch/cache_without_reservations.hpp"
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/idle_bucket.hpp"
#include "drossmark/rules/idle/idle_function.hpp"
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"
#include "drossmark/rules/idle/idle_nosql_table.hpp"
#include "drossmark/rules/modernization/extended_support_database.hpp"
#include "drossmark/rules/modernization/on_demand_training_jobs.hpp"
#include "drossmark/rules/orphaned/dormant_credentials.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"
#include "drossmark/rules/orphaned/unused_custom_model.hpp"
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"
#include "drossmark/rules/overprovisioned/storage_class_fit.hpp"
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules {
namespace {
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::RuleRun;
using drossmark::testing::scan_recording_lookups;
using drossmark::testing::scan_time;

constexpr int ITEMS = 6;
const std::string SECRET_ARN = "arn:aws:secretsmanager:us-east-1:111122223333:secret:";
const std::string SERVICE_ARN = "arn:aws:ecs:us-east-1:111122223333:service/main/";
const std::string MODEL_ARN = "arn:aws:bedrock:us-east-1:111122223333:custom-model/base/";
const std::string ELB_ARN = "arn:aws:elasticloadbalancing:us-east-1:111122223333:";
const std::string RDS_ARN = "arn:aws:rds:us-east-1:111122223333:db:";
const std::string FUNCTION_ARN = "arn:aws:lambda:us-east-1:111122223333:function:";
const std::string REPOSITORY_ARN = "arn:aws:ecr:us-east-1:111122223333:repository/";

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

// Repositories without a lifecycle policy, each holding one untagged image pushed 30 days before the
// scan, in a registry whose manifests the scanner may read (layers stored per repository, the scanner on
// the pull time update exclusion list): each read for its tags, its policy, its images and their
// manifests. The read `waiting` waits for another of its kind; it is refused for the repository named
// `failing`.
std::function<std::shared_ptr<FakeAws>(const std::shared_ptr<InFlight>&, const std::string&)>
repositories_account(const std::string& waiting) {
  return [waiting](const std::shared_ptr<InFlight>& state, const std::string& failing) {
    auto aws = fake_account();
    drossmark::testing::script_no_references(*aws);
    Json repos = Json::array();
    for (int i = 0; i < ITEMS; ++i)
      repos.push_back({{"repositoryName", "r" + std::to_string(i)},
                       {"repositoryArn", REPOSITORY_ARN + "r" + std::to_string(i)}});
    aws->pages("ecr", "DescribeRepositories", {{{"repositories", repos}}});
    aws->on("ecr", "GetAccountSetting", {{"name", "BLOB_MOUNTING"}, {"value", "DISABLED"}});
    aws->on("ecr", "ListPullTimeUpdateExclusions",
            {{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:user/t"}}});
    // The repository a request names, by its name or its ARN.
    auto named = [](const Json& p) {
      if (p.contains("repositoryName")) return p["repositoryName"].get<std::string>();
      const std::string arn = p.at("resourceArn");
      return arn.substr(arn.rfind('/') + 1);
    };
    // What each of a repository's reads answers.
    const std::vector<std::pair<std::string, std::function<Json(const std::string&)>>> reads = {
        {"ListTagsForResource", [](const std::string&) { return Json{{"tags", Json::array()}}; }},
        {"GetLifecyclePolicy",
         [](const std::string&) -> Json {
           throw aws::ServiceError("LifecyclePolicyNotFoundException", "none", 400, "GetLifecyclePolicy");
         }},
        {"DescribeImages",
         [](const std::string& repository) {
           return Json{{"imageDetails",
                        {{{"imageDigest", "sha256:" + repository},
                          {"imageSizeInBytes", 1073741824LL},
                          {"imagePushedAt", scan_time().plus_days(-30).isoformat()}}}}};
         }},
        {"BatchGetImage",
         [](const std::string& repository) {
           const Json manifest = {
               {"schemaVersion", 2},
               {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
               {"config", {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                           {"size", 0},
                           {"digest", "sha256:config-" + repository}}},
               {"layers", {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                            {"size", 1073741824LL},
                            {"digest", "sha256:layer-" + repository}}}}};
           return Json{{"images",
                        {{{"imageId", {{"imageDigest", "sha256:" + repository}}},
                          {"imageManifest", manifest.dump()}}}},
                       {"failures", Json::array()}};
         }}};
    for (const auto& [operation, answer] : reads) {
      FakeAws::Handler handler = [=](const Json& p, const std::string&) -> Json {
        if (operation == waiting && named(p) == failing)
          throw aws::ServiceError("AccessDeniedException", "no", 400, operation);
        return answer(named(p));
      };
      if (operation == waiting)
        answer_side_by_side(*aws, "ecr", operation, state, handler);
      else
        aws->handle("ecr", operation, handler);
    }
    return aws;
  };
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

// Completed training jobs not trained on Spot, each described and read for its tags.
std::shared_ptr<FakeAws> training_jobs_account(const std::shared_ptr<InFlight>& state,
                                               const std::string& failing) {
  auto aws = fake_account();
  Json jobs = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    jobs.push_back(
        {{"TrainingJobName", "j" + std::to_string(i)},
         {"TrainingJobArn", "arn:aws:sagemaker:us-east-1:111122223333:training-job/j" + std::to_string(i)}});
  aws->pages("sagemaker", "ListTrainingJobs", {{{"TrainingJobSummaries", jobs}}});
  answer_side_by_side(
      *aws, "sagemaker", "DescribeTrainingJob", state, [=](const Json& p, const std::string&) {
        if (p["TrainingJobName"] == failing)
          throw aws::ServiceError("AccessDeniedException", "no", 400, "DescribeTrainingJob");
        return Json{{"ResourceConfig", {{"InstanceType", "ml.m5.xlarge"}, {"InstanceCount", 1}}},
                    {"EnableManagedSpotTraining", false},
                    {"BillableTimeInSeconds", 3600}};
      });
  aws->pages("sagemaker", "ListTags", {{{"Tags", Json::array()}}});
  return aws;
}

// Fargate services running tasks, each read for its tags and its scalable targets (none).
std::shared_ptr<FakeAws> services_account(const std::shared_ptr<InFlight>& state,
                                          const std::string& failing) {
  auto aws = fake_account();
  Json arns = Json::array();
  for (int i = 0; i < ITEMS; ++i) arns.push_back(SERVICE_ARN + "s" + std::to_string(i));
  aws->pages("ecs", "ListClusters", {{{"clusterArns", {"arn:aws:ecs:us-east-1:111122223333:cluster/main"}}}});
  aws->pages("ecs", "ListServices", {{{"serviceArns", arns}}});
  aws->handle("ecs", "DescribeServices", [](const Json& p, const std::string&) {
    Json services = Json::array();
    for (const Json& arn : p["services"]) {
      const std::string text = arn.get<std::string>();
      services.push_back({{"serviceArn", text},
                          {"serviceName", text.substr(text.rfind('/') + 1)},
                          {"status", "ACTIVE"},
                          {"launchType", "FARGATE"},
                          {"desiredCount", 4},
                          {"runningCount", 4}});
    }
    return Json{{"services", services}};
  });
  aws->on("ecs", "ListTagsForResource", {{"tags", Json::array()}});
  answer_side_by_side(*aws, "application-autoscaling", "DescribeScalableTargets", state,
                      [=](const Json& p, const std::string&) {
                        if (p["ResourceIds"][0] == failing)
                          throw aws::ServiceError("AccessDeniedException", "no", 400,
                                                  "DescribeScalableTargets");
                        return Json{{"ScalableTargets", Json::array()}};
                      });
  return aws;
}

// Old custom models nothing serves or invokes, each read for its tags and its invocations.
std::shared_ptr<FakeAws> models_account(const std::shared_ptr<InFlight>& state, const std::string& failing) {
  auto aws = fake_account();
  Json models = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    models.push_back({{"modelArn", MODEL_ARN + "m" + std::to_string(i)},
                      {"modelName", "m" + std::to_string(i)},
                      {"creationTime", scan_time().plus_days(-200).isoformat()}});
  aws->on("bedrock", "ListCustomModels", {{"modelSummaries", models}});
  aws->on("bedrock", "ListImportedModels", {{"modelSummaries", Json::array()}});
  aws->pages("bedrock", "ListProvisionedModelThroughputs", {{{"provisionedModelSummaries", Json::array()}}});
  aws->pages("bedrock", "ListCustomModelDeployments", {{{"modelDeploymentSummaries", Json::array()}}});
  answer_side_by_side(*aws, "bedrock", "ListTagsForResource", state, [=](const Json& p, const std::string&) {
    if (p["resourceARN"] == MODEL_ARN + failing)
      throw aws::ServiceError("AccessDeniedException", "no", 400, "ListTagsForResource");
    return Json{{"tags", Json::array()}};
  });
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

// Cache clusters no reservation covers, each read for its tags.
std::shared_ptr<FakeAws> clusters_account(const std::shared_ptr<InFlight>& state,
                                          const std::string& failing) {
  auto aws = fake_account();
  Json clusters = Json::array();
  for (int i = 0; i < ITEMS; ++i)
    clusters.push_back({{"CacheClusterId", "c" + std::to_string(i)},
                        {"ARN", "arn:aws:elasticache:us-east-1:111122223333:cluster:c" + std::to_string(i)},
                        {"CacheNodeType", "cache.r5.large"},
                        {"Engine", "redis"},
                        {"NumCacheNodes", 1},
                        {"CacheClusterStatus", "available"},
                        {"CacheClusterCreateTime", scan_time().plus_days(-120).isoformat()}});
  aws->pages("elasticache", "DescribeReservedCacheNodes", {{{"ReservedCacheNodes", Json::array()}}});
  aws->pages("elasticache", "DescribeCacheClusters", {{{"CacheClusters", clusters}}});
  answer_side_by_side(*aws, "elasticache", "ListTagsForResource", state,
                      [=](const Json& p, const std::string&) {
                        const std::string arn = p["ResourceName"];
                        if (arn.substr(arn.rfind(':') + 1) == failing)
                          throw aws::ServiceError("AccessDenied", "no", 400, "ListTagsForResource");
                        return Json{{"TagList", Json::array()}};
                      });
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

// Functions never invoked, each read for its invocations, its aliases, its policy, its URLs, its
// provisioned concurrency and its own tags; the read of `waiting` waits for another of its kind, the
// others answer at once. The read of `waiting` of the function named `failing` is refused.
std::function<std::shared_ptr<FakeAws>(const std::shared_ptr<InFlight>&, const std::string&)> functions_account(
    const std::string& waiting) {
  return [waiting](const std::shared_ptr<InFlight>& state, const std::string& failing) {
    auto aws = fake_account();
    drossmark::testing::script_no_references(*aws);
    Json functions = Json::array();
    for (int i = 0; i < ITEMS; ++i)
      functions.push_back({{"FunctionName", "f" + std::to_string(i)},
                           {"FunctionArn", FUNCTION_ARN + "f" + std::to_string(i)},
                           {"Version", "$LATEST"},
                           {"LastModified", "2024-06-01T10:00:00.000+0000"}});
    aws->on("lambda", "ListFunctions", {{"Functions", functions}});
    aws->on("resourcegroupstaggingapi", "GetResources", {{"ResourceTagMappingList", Json::array()}});
    // The function a request names, by its name or its ARN, wherever the operation takes it.
    auto named = [](const Json& p) {
      std::string text;
      for (const char* key : {"FunctionName", "Resource"})
        if (p.contains(key)) text = p[key].get<std::string>();
      if (p.contains("Dimensions")) text = p["Dimensions"][0]["Value"].get<std::string>();
      return text.substr(text.rfind(':') + 1);
    };
    const std::vector<std::pair<std::string, Json>> reads = {
        {"GetMetricStatistics", {{"Datapoints", Json::array()}}},
        {"ListAliases", {{"Aliases", Json::array()}}},
        {"GetPolicy", nullptr},  // no policy: ResourceNotFoundException
        {"ListFunctionUrlConfigs", {{"FunctionUrlConfigs", Json::array()}}},
        {"ListProvisionedConcurrencyConfigs", {{"ProvisionedConcurrencyConfigs", Json::array()}}},
        {"ListTags", {{"Tags", Json::object()}}}};
    for (const auto& [operation, answer] : reads) {
      const std::string service = operation == "GetMetricStatistics" ? "cloudwatch" : "lambda";
      FakeAws::Handler handler = [=](const Json& p, const std::string&) -> Json {
        if (operation == waiting && named(p) == failing)
          throw aws::ServiceError("AccessDeniedException", "no", 403, operation);
        if (answer.is_null()) throw aws::ServiceError("ResourceNotFoundException", "none", 404, operation);
        return answer;
      };
      if (operation == waiting)
        answer_side_by_side(*aws, service, operation, state, handler);
      else
        aws->handle(service, operation, handler);
    }
    return aws;
  };
}

// Buckets of the scanned region, each large, empty of requests (and, asked for its current objects and
// versions, empty), each with nothing configured: no lifecycle, policy, website, notification or tag.
// `versioning` is what GetBucketVersioning answers. The read `waiting` (an S3 operation, or
// GetMetricStatistics) waits for another of its kind; it is refused for the bucket named `failing`.
std::function<std::shared_ptr<FakeAws>(const std::shared_ptr<InFlight>&, const std::string&)> buckets_account(
    const std::string& waiting, const Json& versioning = Json::object()) {
  return [waiting, versioning](const std::shared_ptr<InFlight>& state, const std::string& failing) {
    auto aws = fake_account();
    drossmark::testing::script_no_references(*aws);
    Json list = Json::array();
    for (int i = 0; i < ITEMS; ++i)
      list.push_back({{"Name", "b" + std::to_string(i)},
                      {"BucketRegion", "us-east-1"},
                      {"CreationDate", scan_time().plus_days(-200).isoformat()}});
    aws->on("s3", "ListBuckets", {{"Buckets", list}});
    // What each of the bucket's reads answers: a document, or the error S3 answers where none is set.
    struct Read {
      std::string operation;
      Json answer;
      std::string none;  // the error code S3 answers for no such configuration
    };
    const std::vector<Read> reads = {
        {"GetBucketVersioning", versioning, ""},
        {"GetBucketLifecycleConfiguration", nullptr, "NoSuchLifecycleConfiguration"},
        {"ListBucketIntelligentTieringConfigurations", Json::object(), ""},
        {"GetBucketPolicy", nullptr, "NoSuchBucketPolicy"},
        {"GetBucketWebsite", nullptr, "NoSuchWebsiteConfiguration"},
        {"GetBucketAcl", {{"Owner", {{"ID", "me"}}}, {"Grants", Json::array()}}, ""},
        {"GetBucketNotificationConfiguration", Json::object(), ""},
        {"GetBucketTagging", {{"TagSet", Json::array()}}, ""},
        {"ListObjectsV2", {{"KeyCount", 0}}, ""},
        {"ListObjectVersions", Json::object(), ""},
        {"ListBucketMetricsConfigurations", {{"MetricsConfigurationList", {{{"Id", "EntireBucket"}}}}}, ""}};
    for (const auto& read : reads) {
      FakeAws::Handler handler = [=](const Json& p, const std::string&) -> Json {
        if (read.operation == waiting && p.at("Bucket") == failing)
          throw aws::ServiceError("AccessDenied", "no", 403, read.operation);
        if (!read.none.empty()) throw aws::ServiceError(read.none, "none", 404, read.operation);
        return read.answer;
      };
      if (read.operation == waiting)
        answer_side_by_side(*aws, "s3", read.operation, state, handler);
      else
        aws->handle("s3", read.operation, handler);
    }
    // Objects stored, no request in the window or before it, 200 GiB.
    FakeAws::Handler metrics = [=](const Json& p, const std::string&) -> Json {
      if (waiting == "GetMetricStatistics" && p.at("Dimensions").at(0).at("Value") == failing)
        throw aws::ServiceError("AccessDenied", "no", 403, "GetMetricStatistics");
      const std::string metric = p.at("MetricName");
      if (metric == "AllRequests") return Json{{"Datapoints", Json::array()}};
      const double value = metric == "NumberOfObjects" ? 10.0 : 200.0 * 1073741824.0;
      return Json{{"Datapoints", {{{"Timestamp", scan_time().plus_days(-1).isoformat()},
                                   {"Average", value},
                                   {"Maximum", value}}}}};
    };
    if (waiting == "GetMetricStatistics")
      answer_side_by_side(*aws, "cloudwatch", "GetMetricStatistics", state, metrics);
    else
      aws->handle("cloudwatch", "GetMetricStatistics", metrics);
    return aws;
  };
}

struct Case {
  std::string name;
  std::function<std::shared_ptr<FakeAws>(const std::shared_ptr<InFlight>&, const std::string& failing)>
      account;
  std::function<RuleRun(FakeAws&)> run;
  std::string service, operation;            // the item's read that waits for another
  std::function<std::string(int)> resource;  // the finding of the i-th item
  std::string failed_operation;              // as the walk records a failed read of it
  bool failed_still_reported = false;        // whether an item whose read failed is still reported
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"dormant secrets' replication", secrets_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::dormant_credentials::UnusedSecret(), *aws.session(),
                                       "us-east-1");
       },
       "secretsmanager", "DescribeSecret", [](int i) { return SECRET_ARN + "s" + std::to_string(i); },
       "secretsmanager:DescribeSecret",
       // A secret whose replicas could not be read is still reported (the place named unread).
       true},
      {"tables' descriptions, tags and consumption", tables_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(
             idle::idle_nosql_table::IdleDynamoDBTable(drossmark::testing::snapshot_of(Json::object())),
             *aws.session(), "us-east-1");
       },
       "dynamodb", "DescribeTable", [](int i) { return "t" + std::to_string(i); }, "dynamodb:DescribeTable"},
      {"training jobs' descriptions and tags", training_jobs_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(modernization::on_demand_training_jobs::OnDemandTrainingJobAdvisory(),
                                       *aws.session(), "us-east-1");
       },
       "sagemaker", "DescribeTrainingJob", [](int i) { return "j" + std::to_string(i); },
       "sagemaker:DescribeTrainingJob"},
      {"Fargate services' tags and scalable targets", services_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(
             overprovisioned::fargate_without_autoscaling::ECSFargateServiceWithoutAutoscaling(),
             *aws.session(), "us-east-1");
       },
       "application-autoscaling", "DescribeScalableTargets",
       [](int i) { return SERVICE_ARN + "s" + std::to_string(i); },
       "application-autoscaling:DescribeScalableTargets"},
      {"custom models' tags and invocations", models_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::unused_custom_model::UnusedCustomBedrockModel(),
                                       *aws.session(), "us-east-1");
       },
       "bedrock", "ListTagsForResource", [](int i) { return "m" + std::to_string(i); },
       "bedrock:ListTagsForResource"},
      {"cache clusters' tags", clusters_account,
       [](FakeAws& aws) {
         return scan_recording_lookups(
             commitment_mismatch::cache_without_reservations::ElastiCacheClustersWithoutReservedNodes(
                 drossmark::testing::snapshot_of(Json::object())),
             *aws.session(), "us-east-1");
       },
       "elasticache", "ListTagsForResource", [](int i) { return "c" + std::to_string(i); },
       "elasticache:ListTagsForResource",
       // The rule asks no exemption: a cluster whose tags could not be read is reported, its owner unknown.
       true},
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
  const auto bucket = [](int i) { return "b" + std::to_string(i); };
  const std::vector<Case> bucket_cases = {
      {"large buckets' sizes", buckets_account("GetMetricStatistics"),
       [](FakeAws& aws) {
         return scan_recording_lookups(overprovisioned::storage_class_fit::S3StorageClassOptimization(),
                                       *aws.session(), "us-east-1");
       },
       "cloudwatch", "GetMetricStatistics", bucket, "cloudwatch:GetMetricStatistics AWS/S3/BucketSizeBytes"},
      {"buckets' versioning", buckets_account("GetBucketVersioning", {{"Status", "Enabled"}}),
       [](FakeAws& aws) {
         return scan_recording_lookups(overprovisioned::versioning_without_lifecycle::VersioningWithoutLifecycle(),
                                       *aws.session(), "us-east-1");
       },
       "s3", "GetBucketVersioning", bucket, "s3:GetBucketVersioning"},
      // An idle bucket whose notifications could not be read is reported, its reach raised.
      {"idle buckets' notifications", buckets_account("GetBucketNotificationConfiguration"),
       [](FakeAws& aws) {
         return scan_recording_lookups(idle::idle_bucket::IdleS3Bucket(), *aws.session(), "us-east-1");
       },
       "s3", "GetBucketNotificationConfiguration", bucket, "s3:GetBucketNotificationConfiguration", true},
      // An idle bucket whose policy could not be read is reported, its proposal held back.
      {"idle buckets' policies", buckets_account("GetBucketPolicy"),
       [](FakeAws& aws) {
         return scan_recording_lookups(idle::idle_bucket::IdleS3Bucket(), *aws.session(), "us-east-1");
       },
       "s3", "GetBucketPolicy", bucket, "s3:GetBucketPolicy", true},
      {"empty buckets' own tags", buckets_account("GetBucketTagging"),
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::orphan_bucket::OrphanedS3Bucket(), *aws.session(), "us-east-1");
       },
       "s3", "GetBucketTagging", bucket, "s3:GetBucketTagging"},
      {"empty buckets' ACLs", buckets_account("GetBucketAcl"),
       [](FakeAws& aws) {
         return scan_recording_lookups(orphaned::orphan_bucket::OrphanedS3Bucket(), *aws.session(), "us-east-1");
       },
       "s3", "GetBucketAcl", bucket, "s3:GetBucketAcl", true},
  };
  out.insert(out.end(), bucket_cases.begin(), bucket_cases.end());
  // Every per-item read of the registry rule, each a case of its own. A repository whose policy could not
  // be read is not reported; one whose images or manifests could not be read is, its amount unknown.
  const std::vector<std::pair<std::string, bool>> repository_reads = {{"ListTagsForResource", false},
                                                                      {"GetLifecyclePolicy", false},
                                                                      {"DescribeImages", true},
                                                                      {"BatchGetImage", true}};
  for (const auto& [operation, reported] : repository_reads)
    out.push_back({"repositories' " + operation, repositories_account(operation),
                   [](FakeAws& aws) {
                     return scan_recording_lookups(
                         orphaned::registry_without_lifecycle::ECRNoLifecyclePolicy(), *aws.session(),
                         "us-east-1");
                   },
                   "ecr", operation, [](int i) { return "r" + std::to_string(i); }, "ecr:" + operation,
                   reported});
  // Every per-item read of the idle-function rule, each a case of its own. A function whose invocations or
  // own tags could not be read is not reported; one whose callers are partly unknown is, its proposal
  // held back.
  const std::vector<std::tuple<std::string, std::string, bool>> function_reads = {
      {"GetMetricStatistics", "cloudwatch:GetMetricStatistics AWS/Lambda/Invocations", false},
      {"ListAliases", "lambda:ListAliases", true},
      {"GetPolicy", "lambda:GetPolicy", true},
      // One read for the rule and the reference map: told once, by the map, naming the function.
      {"ListFunctionUrlConfigs", "lambda:ListFunctionUrlConfigs " + FUNCTION_ARN + "f2", true},
      {"ListProvisionedConcurrencyConfigs", "lambda:ListProvisionedConcurrencyConfigs", true},
      {"ListTags", "lambda:ListTags", false}};
  for (const auto& [operation, failed, reported] : function_reads)
    out.push_back({"idle functions' " + operation, functions_account(operation),
                   [](FakeAws& aws) {
                     return scan_recording_lookups(
                         idle::idle_function::IdleLambdaFunction(drossmark::testing::snapshot_of(Json::object())),
                         *aws.session(), "us-east-1");
                   },
                   operation == "GetMetricStatistics" ? "cloudwatch" : "lambda", operation,
                   [](int i) { return FUNCTION_ARN + "f" + std::to_string(i); }, failed, reported});
  return out;
}

// The calls of a case's operation: one per item, and DynamoDB's DescribeTable once more for the map.
std::size_t expected_reads(const std::string& operation) {
  return static_cast<std::size_t>(operation == "DescribeTable" ? 2 * ITEMS : ITEMS);
}

TEST(ItemReadsSideBySide, EachItemsReadsRunAtOnceAndFindingsKeepListingOrder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<InFlight>();
    auto aws = c.account(state, "");
    const RuleRun run = c.run(*aws);
    EXPECT_GE(state->peak, 2);
    // Each item read once, whether ahead or by the walk (a table's description once more, by the map's
    // read of its own policy, asked by the ARN the description answers).
    EXPECT_EQ(aws->calls(c.service, c.operation).size(), expected_reads(c.operation));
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
    // The third item's read fails: named as the account answers it (after the ARN's last ':').
    auto aws = c.account(state, c.resource(2).substr(c.resource(2).rfind(':') + 1));
    const RuleRun run = c.run(*aws);
    EXPECT_EQ(aws->calls(c.service, c.operation).size(), expected_reads(c.operation));
    ASSERT_EQ(run.lookups.size(), 1u);
    EXPECT_EQ(run.lookups[0].operation, c.failed_operation);
    std::vector<std::string> reported;
    for (const auto& f : run.findings) reported.push_back(f.resource_id);
    std::vector<std::string> expected;
    for (int i = 0; i < ITEMS; ++i)
      if (i != 2 || c.failed_still_reported) expected.push_back(c.resource(i));
    EXPECT_EQ(reported, expected);
  }
}

}  // namespace
}  // namespace drossmark::rules
