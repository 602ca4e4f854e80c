// Successful answers of the JSON protocols (json 1.0/1.1, rest-json) against our embedded models: a
// typed result or aws::Error, never anything else, and the result can always be written as JSON.
#include "answer_common.hpp"

namespace {
std::vector<std::shared_ptr<const aws::ServiceModel>>* models;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  models = new std::vector(
      fuzz::load_models({"compute-optimizer", "cost-optimization-hub", "ce", "athena", "dynamodb", "ecs",
                         "ecr", "logs", "sagemaker", "organizations", "cloudtrail", "application-autoscaling",
                         "secretsmanager", "lambda", "bedrock"}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_success_answer(*models, data, size);
  return 0;
}
