#pragma once
// A session: a region, a profile and a credentials provider, making model-driven clients.
//
//   auto session = aws::make_session({.profile = "audit", .region = "eu-west-1"});
//   auto ec2 = session->client("ec2", "us-east-1");
//
//   // a role in another account, renewed before it expires:
//   auto member = aws::make_assumed_role_session(session, {.role_arn = arn, .role_session_name = "scan"});
#include <memory>
#include <optional>
#include <string>

#include "aws/api.hpp"
#include "aws/credentials.hpp"
#include "aws/http.hpp"
#include "aws/pacing.hpp"

namespace aws {

struct SessionOptions {
  std::optional<std::string> profile;  // none: AWS_PROFILE, else "default"
  // none: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's region, else no region (clients of
  // regional services then need one of their own)
  std::optional<std::string> region;
  // none: the standard chain for the profile (credentials.hpp)
  std::shared_ptr<CredentialsProvider> credentials;
  // An endpoint for every client of the session that sets none itself (local emulators).
  std::optional<std::string> endpoint_url;
  // Attempts of every client that sets none itself; none: AWS_MAX_ATTEMPTS, else 3.
  std::optional<int> max_attempts;
  // Connect and read time-outs of every client of the session (tests of lost answers shorten them).
  http::Options http;
  // Paces the requests of every client of the session: AWS's limits are per account, and a session is
  // one account's. None: a pacer of the session's own at AWS's published rates.
  std::shared_ptr<pacing::Pacer> pacer;
};

class AwsSession : public Session {
 public:
  // Resolves profile and region; throws CredentialsError for a named profile that does not exist.
  // Credentials are looked up on the first request, not here.
  explicit AwsSession(SessionOptions options = {});

  using Session::client;
  // Thread-safe: clients of one session may be made and used from several threads.
  std::shared_ptr<Client> client(const std::string& service, const ClientOptions& options) override;
  std::optional<std::string> region_name() const override { return region_; }

  const std::string& profile_name() const { return profile_; }
  std::shared_ptr<CredentialsProvider> credentials_provider() const { return credentials_; }
  const SessionOptions& options() const { return options_; }
  const std::shared_ptr<pacing::Pacer>& pacer() const { return pacer_; }

 private:
  SessionOptions options_;
  std::string profile_;
  std::optional<std::string> region_;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::shared_ptr<pacing::Pacer> pacer_;
};

// A session from a profile and region (either may be left out).
std::shared_ptr<AwsSession> make_session(SessionOptions options = {});

// A session signing with fixed credentials.
std::shared_ptr<AwsSession> make_session(const Credentials& credentials, std::optional<std::string> region,
                                         std::optional<std::string> endpoint_url = std::nullopt);

// A session for a role assumed through `base` (STS AssumeRole on base's "sts" client), renewed before
// it expires (its requests paced apart from base's: another account has limits of its own). The role is assumed at once: a role that cannot be assumed throws here (ServiceError
// from STS, or CredentialsError). The new session keeps base's region (or `region` when given).
// Safe to call from several threads with the same base session.
std::shared_ptr<AwsSession> make_assumed_role_session(std::shared_ptr<Session> base, AssumeRoleParams params,
                                                      std::optional<std::string> region = std::nullopt);

// The region of a profile and environment as a session would resolve it.
std::optional<std::string> resolve_region(const std::optional<std::string>& explicit_region,
                                          const std::string& profile);

}  // namespace aws
