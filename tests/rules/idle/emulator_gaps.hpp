#pragma once
// A small endpoint in front of the AWS emulator for the idle rules' emulator tests: it forwards every
// request to the emulator and answers, itself, the one operation these rules call that the emulator
// lacks (Lambda ListProvisionedConcurrencyConfigs, which the emulator answers 404) with the empty,
// valid answer of a function without provisioned concurrency. A scan of a clean emulator account is
// then complete, as it is on AWS.
//
// With deny_tag_reads it also answers the tag reads of these rules as a policy denying them would
// (AccessDenied in each service's protocol): Lambda GetFunction, DynamoDB ListTagsOfResource, CloudWatch
// Logs ListTagsLogGroup and SageMaker ListTags.
#include <mutex>
#include <string>

#include "support/http_server.hpp"

namespace drossmark::testing {

class IdleEmulatorGaps {
 public:
  explicit IdleEmulatorGaps(const std::string& upstream_url, bool deny_tag_reads = false);
  std::string url() const { return server_.url(); }
  // How many requests were answered here instead of by the emulator.
  int filled() const;

 private:
  HttpServer server_;
  std::string upstream_;
  bool deny_tag_reads_;
  mutable std::mutex mu_;
  int filled_ = 0;
};

}  // namespace drossmark::testing
