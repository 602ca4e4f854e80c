/*
 * Resolves a session's region, profile, credentials and pacer once, at construction, and hands
 * them to every client made from it. Settings given for one client win over the session's, which
 * in turn win over the environment and the shared configuration. An assumed-role session is an
 * ordinary session whose credentials come from a base session.
 */
#include "aws/session.hpp"

#include <cstdlib>

#include "aws/client.hpp"

namespace aws {
namespace {
// A variable set to nothing counts as unset, so an empty AWS_REGION does not hide
// AWS_DEFAULT_REGION.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<std::string> resolve_region(const std::optional<std::string>& explicit_region,
                                          const std::string& profile) {
  if (explicit_region && !explicit_region->empty()) return explicit_region;
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  // Reached only when nothing earlier named a region, so the shared configuration is not loaded
  // otherwise.
  return SharedConfig::load().value(profile, "region");
}

AwsSession::AwsSession(SessionOptions options) : options_(std::move(options)) {
  // The profile comes first, since the region may be read from it. The default credentials
  // provider gets the profile as the caller gave it, possibly none, and not the resolved name.
  profile_ = resolve_profile_name(options_.profile);
  region_ = resolve_region(options_.region, profile_);
  credentials_ = options_.credentials
                     ? options_.credentials
                     : default_credentials_provider({.profile = options_.profile, .region = region_});
  pacer_ = options_.pacer ? options_.pacer : std::make_shared<pacing::Pacer>();
}

std::shared_ptr<Client> AwsSession::client(const std::string& service, const ClientOptions& options) {
  // An empty region is no region: the session's applies, as with none.
  std::optional<std::string> region = options.region && !options.region->empty() ? options.region : region_;
  // Credentials and pacer are shared by pointer: all clients of the session draw on one provider
  // and one set of rates.
  ClientConfig config{.service_name = service,
                      .region = region,
                      .endpoint_url = options.endpoint_url ? options.endpoint_url : options_.endpoint_url,
                      .max_attempts = options.max_attempts ? options.max_attempts : options_.max_attempts,
                      .credentials = credentials_,
                      .http = options_.http,
                      .pacer = pacer_};
  return std::make_shared<AwsClient>(std::move(config));
}

std::shared_ptr<AwsSession> make_session(SessionOptions options) {
  return std::make_shared<AwsSession>(std::move(options));
}

std::shared_ptr<AwsSession> make_session(const Credentials& credentials, std::optional<std::string> region,
                                         std::optional<std::string> endpoint_url) {
  return std::make_shared<AwsSession>(SessionOptions{
      .region = std::move(region), .credentials = static_credentials(credentials), .endpoint_url = std::move(endpoint_url)});
}

std::shared_ptr<AwsSession> make_assumed_role_session(std::shared_ptr<Session> base, AssumeRoleParams params,
                                                      std::optional<std::string> region) {
  if (!base) throw CredentialsError("Assuming a role needs a session");
  SessionOptions options;
  // A session made by this layer passes on its endpoint and attempts (a local emulator stays in use).
  if (auto* aws_base = dynamic_cast<AwsSession*>(base.get())) {
    // Any other kind of Session offers only its region and clients, so these then keep their
    // defaults. The profile is carried over so that a region missing here is looked up where the
    // base would look.
    options.endpoint_url = aws_base->options().endpoint_url;
    options.max_attempts = aws_base->options().max_attempts;
    options.http = aws_base->options().http;
    options.profile = aws_base->profile_name();
  }
  options.region = region ? region : base->region_name();
  // The provider takes the base by pointer. No pacer is set in the options, so the constructor
  // makes a new one.
  options.credentials = assume_role_credentials(base, std::move(params));
  return std::make_shared<AwsSession>(std::move(options));
}

}  // namespace aws
