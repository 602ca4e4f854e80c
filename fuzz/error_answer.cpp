// Error answers of every protocol: whatever the body, a non-2xx status is a ServiceError with a code
// (never an empty one, never another error type), so no caller mistakes a garbled failure for data.
#include "answer_common.hpp"

namespace {
std::vector<std::shared_ptr<const aws::ServiceModel>>* models;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  models = new std::vector(fuzz::load_models({"ec2", "cloudwatch", "sts", "s3", "compute-optimizer", "ce",
                                              "cost-optimization-hub", "athena", "lambda", "bedrock"}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = fuzz::make_answer(*models, data, size, {400, 403, 404, 409, 429, 500, 503, 301, 307});
  if (!answer.model) return 0;
  try {
    (void)aws::parse_response(*answer.model, answer.operation, answer.response);
    fuzz::broken(answer.operation + ": status " + std::to_string(answer.response.status) + " gave a result");
  } catch (const aws::ServiceError& e) {
    fuzz::require(!e.code().empty(), answer.operation + ": error without a code");
    fuzz::require(e.http_status() == answer.response.status, answer.operation + ": error lost its status");
  }
  return 0;
}
