#include "drossmark/scan/services.hpp"

#include "aws/session.hpp"

namespace drossmark::scan::services {

Services default_services() {
  Services s;
  s.make_session = [](const SessionRequest& request) -> std::shared_ptr<aws::Session> {
    auto session = aws::make_session({.profile = request.profile, .region = request.region});
    // Credentials are otherwise looked up on the first request; asking now turns "no credentials"
    // into one clear error before the scan starts.
    session->credentials_provider()->get();
    return session;
  };
  s.configured_region = [](const SessionRequest& request) {
    return aws::resolve_region(request.region, aws::resolve_profile_name(request.profile));
  };
  return s;
}

}  // namespace drossmark::scan::services
