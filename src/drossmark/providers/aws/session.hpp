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

}  // namespace drossmark::providers::aws::session
