#pragma once
// The read-only session every rule, collector and client of a scan receives.
//
// Its clients refuse, before anything is sent, every operation that is not a read: only
// Describe*, List*, Get*, BatchGet*, Lookup* and Head* pass, plus by name STS AssumeRole and
// GetCallerIdentity (role assumption, account id) and Athena StartQueryExecution and
// StopQueryExecution (CUR queries). Anything else raises aws::ReadOnlyViolation. The wrapped session
// is reachable through raw() for the S3 scan store alone, which writes the system's own objects.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/api.hpp"

namespace drossmark::providers::aws::session {

// Whether the guard lets this operation (AWS name, "DescribeInstances") of this service through.
bool is_read_only_operation(const std::string& service, const std::string& operation);

class ReadOnlySession : public ::aws::Session {
 public:
  explicit ReadOnlySession(std::shared_ptr<::aws::Session> wrapped);

  using ::aws::Session::client;
  std::shared_ptr<::aws::Client> client(const std::string& service,
                                        const ::aws::ClientOptions& options) override;
  std::optional<std::string> region_name() const override;

  // The wrapped session, unguarded: for the S3 scan store only.
  std::shared_ptr<::aws::Session> raw() const { return wrapped_; }

 private:
  std::shared_ptr<::aws::Session> wrapped_;
};

// A read-only view of a session (returns it unchanged when it already is one).
std::shared_ptr<ReadOnlySession> read_only(std::shared_ptr<::aws::Session> session);

// Whether the text is an AWS account id as AWS writes every one: exactly twelve ASCII digits.
bool is_account_id(std::string_view text);

// The account id of an STS GetCallerIdentity answer, checked where it enters the scan: findings, the
// proposed scripts' account checks and the store's keys all carry it. None when the answer names none
// (absent, null or empty: the callers say what that means for them); ::aws::MalformedAnswer, showing
// what came on one line and cut short, when it names anything but twelve digits.
std::optional<std::string> caller_account_id(const Json& identity);

}  // namespace drossmark::providers::aws::session
