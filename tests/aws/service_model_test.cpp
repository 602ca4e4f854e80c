/*
 * Checks the embedded AWS service models and the ServiceModel class that reads them. The first
 * test gathers service names from a fixed list and from the reference table, loads each model, and
 * walks its operations down to their last shape. The later tests pin metadata, pagination settings
 * and the errors for unknown names on chosen models, then build small models from inline JSON to
 * show what the constructor accepts. Nothing here sends a request; the tests depend only on
 * embedded data.
 */
#include <gtest/gtest.h>

#include <set>

#include "aws/wire.hpp"
#include "drossmark/util/embedded.hpp"

using aws::Json;
using aws::ServiceModel;

namespace {
// The first test ends by comparing the number of embedded models with the size of the set built
// from this list and the reference table. A new model therefore needs a name here or a source in
// the table, or that count fails.
const std::vector<std::string> kServices = {
    "sts",  "ec2",     "s3",       "cloudwatch",  "ce",        "rds",   "lambda",         "ecs",
    "application-autoscaling",     "elbv2",       "dynamodb",  "logs",  "redshift",       "elasticache",
    "sagemaker",    "bedrock",     "ecr",         "secretsmanager",     "cloudtrail",     "organizations",
    "athena",       "compute-optimizer",          "cost-optimization-hub",
    "sso",          "autoscaling", "elb",         "events",    "scheduler",     "cloudfront",     "config",
    "ssm",          "cloudformation", "resourcegroupstaggingapi", "s3control"};

// Every shape an operation refers to, directly or through members, must be in the trimmed model.
void expect_closed(const ServiceModel& model, const std::string& shape_name, std::set<std::string>& seen) {
  // Shapes can refer to themselves, directly or through others, so a name already in the set ends
  // the walk; without this a recursive shape would recurse forever.
  if (!seen.insert(shape_name).second) return;
  // The assertion returns from this call only, and the callers go on with their other members. It
  // also keeps the lookup below from throwing on an absent name.
  ASSERT_TRUE(model.shapes().contains(shape_name)) << model.endpoint_prefix() << " lacks shape " << shape_name;
  const Json& shape = model.shape(shape_name);
  if (shape.contains("members"))
    for (const auto& [name, member] : shape["members"].items()) expect_closed(model, member["shape"], seen);
  // A list refers to its element through "member", a map to its "key" and "value"; structures were
  // handled by the loop above.
  for (const char* key : {"member", "key", "value"})
    if (shape.contains(key)) expect_closed(model, shape[key]["shape"], seen);
}
}  // namespace

TEST(ServiceModel, EveryBuiltInModelLoadsWithAnImplementedProtocolAndClosedShapes) {
  const std::set<std::string> implemented = {"ec2", "query", "json", "rest-json", "rest-xml"};
  // The services our own rules call, by name (a lost model fails here), and every other model the
  // reference map's sources need.
  std::set<std::string> services(kServices.begin(), kServices.end());
  const Json table = Json::parse(std::string(*drossmark::embedded::get("data/reference_sources.json")));
  for (const auto& source : table["sources"]) {
    services.insert(source["service"].get<std::string>());
    // A read fed by another service's listing needs that service's model too.
    for (const Json* f = source.contains("follows") ? &source["follows"] : nullptr; f && f->is_object();
         f = f->contains("follows") ? &(*f)["follows"] : nullptr)
      if (f->contains("service")) services.insert((*f)["service"].get<std::string>());
  }
  // The set has removed duplicates, so a service named by many sources is loaded and walked once.
  for (const auto& name : services) {
    SCOPED_TRACE(name);
    auto model = ServiceModel::load(name);
    EXPECT_TRUE(implemented.count(model->protocol())) << model->protocol();
    EXPECT_FALSE(model->api_version().empty());
    EXPECT_FALSE(model->signing_name().empty());
    // Unlike the checks above, a failure here ends the whole test, leaving the remaining services
    // unchecked.
    ASSERT_FALSE(model->operation_names().empty());
    // One set per model, because a shape name has meaning only within its own service; sharing it
    // would skip a same-named shape of the next service.
    std::set<std::string> seen;
    for (const auto& op_name : model->operation_names()) {
      const Json& op = model->operation(op_name);
      for (const char* key : {"input", "output"})
        if (op.contains(key)) expect_closed(*model, op[key]["shape"], seen);
      if (op.contains("errors"))
        for (const auto& err : op["errors"]) expect_closed(*model, err["shape"], seen);
    }
  }
  // Loaded once and shared.
  EXPECT_EQ(ServiceModel::load("ec2").get(), ServiceModel::load("ec2").get());
  // No stray model files beside the listed services.
  EXPECT_EQ(drossmark::embedded::list("lib/aws/models/").size(), services.size());
}

TEST(ServiceModel, MetadataOfServicesWithSeveralProtocolsOrSpecialNames) {
  EXPECT_EQ(ServiceModel::load("cloudwatch")->protocol(), "query");
  EXPECT_EQ(ServiceModel::load("cloudwatch")->endpoint_prefix(), "monitoring");
  EXPECT_EQ(ServiceModel::load("compute-optimizer")->protocol(), "json");
  EXPECT_EQ(ServiceModel::load("elbv2")->signing_name(), "elasticloadbalancing");
  // The host prefix and the signing name can differ: sagemaker has "api.sagemaker" for the first
  // and "sagemaker" for the second, so neither can stand in for the other.
  EXPECT_EQ(ServiceModel::load("sagemaker")->endpoint_prefix(), "api.sagemaker");
  EXPECT_EQ(ServiceModel::load("sagemaker")->signing_name(), "sagemaker");
  EXPECT_EQ(ServiceModel::load("s3")->protocol(), "rest-xml");
  EXPECT_EQ(ServiceModel::load("ce")->service_id(), "Cost Explorer");
  EXPECT_EQ(ServiceModel::load("ec2")->api_version(), "2016-11-15");
}

TEST(ServiceModel, PaginatorsOfBuiltInModels) {
  auto ec2 = ServiceModel::load("ec2");
  auto p = ec2->paginator("DescribeInstances");
  ASSERT_TRUE(p);
  // Tokens are held as lists even when there is one, since some listings, such as
  // ListMultipartUploads below, resume from two markers together.
  EXPECT_EQ(p->input_token, std::vector<std::string>{"NextToken"});
  EXPECT_EQ(p->output_token, std::vector<std::string>{"NextToken"});
  EXPECT_EQ(p->result_key, std::vector<std::string>{"Reservations"});
  EXPECT_EQ(p->limit_key, "MaxResults");
  EXPECT_FALSE(p->more_results);
  // An operation without pagination settings gives an empty result, not an exception.
  EXPECT_FALSE(ec2->paginator("DescribeRegions"));

  auto s3 = ServiceModel::load("s3");
  auto uploads = s3->paginator("ListMultipartUploads");
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->input_token, (std::vector<std::string>{"KeyMarker", "UploadIdMarker"}));
  EXPECT_EQ(uploads->more_results, "IsTruncated");
  auto objects = s3->paginator("ListObjectsV2");
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->output_token, std::vector<std::string>{"NextContinuationToken"});

  // Listings botocore gives no paginator, paged by the token their documentation names.
  auto exclusions = ServiceModel::load("ecr")->paginator("ListPullTimeUpdateExclusions");
  ASSERT_TRUE(exclusions);
  EXPECT_EQ(exclusions->input_token, std::vector<std::string>{"nextToken"});
  EXPECT_EQ(exclusions->output_token, std::vector<std::string>{"nextToken"});
  EXPECT_EQ(exclusions->limit_key, "maxResults");
}

TEST(ServiceModel, ErrorsForUnknownNames) {
  EXPECT_THROW(ServiceModel::load("no-such-service"), aws::Error);
  auto sts = ServiceModel::load("sts");
  // Looking up an unknown operation throws, while has_operation answers false for the same name.
  EXPECT_THROW(sts->operation("DeleteEverything"), aws::Error);
  EXPECT_THROW(sts->shape("NoSuchShape"), aws::Error);
  EXPECT_FALSE(sts->has_operation("DeleteEverything"));
  EXPECT_TRUE(sts->has_operation("GetCallerIdentity"));
}

TEST(ServiceModel, BuiltFromJsonDocuments) {
  Json service = {{"metadata", {{"protocol", "json"}, {"endpointPrefix", "svc"}, {"apiVersion", "2020-01-01"}}},
                  {"operations", {{"ListThings", {{"name", "ListThings"}}}}},
                  {"shapes", Json::object()}};
  // A full paginators-1.json document and a bare pagination map are both accepted.
  Json full = {{"pagination",
                {{"ListThings",
                  {{"input_token", "Marker"}, {"output_token", "NextMarker || Things[-1].Id"},
                   {"more_results", "IsTruncated"}, {"result_key", Json::array({"Things", "Others"})}}}}}};
  // The first pass hands over the document with its "pagination" wrapper, the second only the map
  // inside it; both must give the same paginator.
  for (const Json& pag : {full, full["pagination"]}) {
    ServiceModel model(service, pag);
    EXPECT_EQ(model.protocol(), "json");
    EXPECT_EQ(model.signing_name(), "svc");  // no signingName: the endpoint prefix
    auto p = model.paginator("ListThings");
    ASSERT_TRUE(p);
    // The expression stays one entry, not split at "||", whereas the result_key array becomes two
    // entries.
    EXPECT_EQ(p->output_token, std::vector<std::string>{"NextMarker || Things[-1].Id"});
    EXPECT_EQ(p->result_key, (std::vector<std::string>{"Things", "Others"}));
    EXPECT_EQ(p->more_results, "IsTruncated");
    EXPECT_FALSE(p->limit_key);
  }
  // With no metadata and no pagination argument, construction still succeeds and the protocol is
  // empty; only a document that is not an object, like the array below, is refused here.
  ServiceModel bare(Json::object());
  EXPECT_EQ(bare.protocol(), "");
  EXPECT_TRUE(bare.operation_names().empty());
  EXPECT_THROW(ServiceModel(Json::array()), aws::Error);
}
