// Successful answers of the XML protocols (ec2, query, rest-xml) against our embedded models: a
// typed result or aws::Error, never anything else, and the result can always be written as JSON.
#include "answer_common.hpp"

namespace {
std::vector<std::shared_ptr<const aws::ServiceModel>>* models;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  models = new std::vector(
      fuzz::load_models({"ec2", "cloudwatch", "elbv2", "rds", "elasticache", "redshift", "sts", "s3"}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_success_answer(*models, data, size);
  return 0;
}
