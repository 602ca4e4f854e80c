#pragma once
// What the commands take from the outside world, passed in so tests can hand them a fake AWS.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/api.hpp"

namespace drossmark::scan::services {

// A session as the AWS CLI would make it from --profile and --region.
struct SessionRequest {
  std::optional<std::string> profile;  // none: AWS_PROFILE, else "default"
  std::optional<std::string> region;   // none: AWS_REGION, AWS_DEFAULT_REGION, the profile's region
};

struct Services {
  // The account's raw AWS session. Fails with aws::CredentialsError for an unknown profile or when no
  // credentials can be found, before any request is sent.
  std::function<std::shared_ptr<aws::Session>(const SessionRequest&)> make_session;
  // The region a session made for this request would use when none is named; none when nothing sets one.
  // Reads configuration only: no credentials, no request.
  std::function<std::optional<std::string>(const SessionRequest&)> configured_region;
};

// The real AWS layer: the standard credential chain, shared config files and AWS_ENDPOINT_URL.
Services default_services();

}  // namespace drossmark::scan::services
