/*
 * Routes AWS calls by (service, operation) pair between two backends. A session hands out the
 * emulator's own client for a service with no listed pair; otherwise it returns a client that
 * holds one from each side and chooses between them on each call. Service name and region are
 * always the emulator's answer.
 */
#pragma once
// The emulator's account with a few reads answered by the recording fake instead: for what the emulator
// lacks or answers unlike AWS, while every other read (and every proposal run) is the emulator's.
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "aws/api.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::testing {

using Operations = std::set<std::pair<std::string, std::string>>;  // (service, operation)

class SplitClient : public aws::Client {
 public:
  SplitClient(std::shared_ptr<aws::Client> emulator, std::shared_ptr<aws::Client> fake,
              std::set<std::string> faked)
      : emulator_(std::move(emulator)), fake_(std::move(fake)), faked_(std::move(faked)) {}
  std::string service_name() const override { return emulator_->service_name(); }
  std::string region() const override { return emulator_->region(); }
  Json call(const std::string& operation, const Json& params) override {
    // The match is on the exact operation name: a pair spelt differently from what callers pass
    // goes to the emulator without any error.
    return (faked_.count(operation) ? fake_ : emulator_)->call(operation, params);
  }
  void paginate(const std::string& operation, const Json& params,
                const std::function<bool(const Json&)>& on_page) override {
    (faked_.count(operation) ? fake_ : emulator_)->paginate(operation, params, on_page);
  }

 private:
  std::shared_ptr<aws::Client> emulator_, fake_;
  std::set<std::string> faked_;
};

class SplitSession : public aws::Session {
 public:
  SplitSession(std::shared_ptr<aws::Session> emulator, std::shared_ptr<FakeAws> fake, Operations faked)
      : emulator_(std::move(emulator)), fake_(std::move(fake)), faked_(std::move(faked)) {}
  using Session::client;
  std::shared_ptr<aws::Client> client(const std::string& service,
                                      const aws::ClientOptions& options) override {
    // The emulator's client comes first because its region picks the fake's session, so both
    // halves answer for the same region.
    auto real = emulator_->client(service, options);
    std::set<std::string> ops;
    // Keeps this service's operation names only: {("ec2", "A"), ("s3", "B")} asked for "ec2" gives
    // {"A"}.
    for (const auto& [s, op] : faked_)
      if (s == service) ops.insert(op);
    if (ops.empty()) return real;
    return std::make_shared<SplitClient>(real, fake_->session(real->region())->client(service, options), ops);
  }
  std::optional<std::string> region_name() const override { return emulator_->region_name(); }

 private:
  std::shared_ptr<aws::Session> emulator_;
  std::shared_ptr<FakeAws> fake_;
  Operations faked_;
};

}  // namespace drossmark::testing
