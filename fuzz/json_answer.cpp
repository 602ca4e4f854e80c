// Successful answers of the JSON protocols (json 1.0/1.1, rest-json) against our embedded models: a
// typed result or aws::Error, never anything else, and the result can always be written as JSON.
#include "answer_common.hpp"
#include "drossmark/util/json.hpp"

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
  auto answer = fuzz::make_answer(*models, data, size, {200, 206});
  if (!answer.model) return 0;
  try {
    const drossmark::Json out = aws::parse_response(*answer.model, answer.operation, answer.response);
    fuzz::require(out.is_object(), answer.operation + ": result is not a map");
    (void)drossmark::json_text(out, drossmark::JsonStyle::Compact);
  } catch (const aws::Error&) {
  }
  return 0;
}
