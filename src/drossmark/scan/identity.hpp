#pragma once
// Who scans and where: the session and its verified identity, then the regions the scan covers.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/scan/observer.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/services.hpp"

namespace drossmark::scan::identity {

struct Identity {
  std::shared_ptr<aws::Session> raw;      // only the S3 scan store writes through it
  std::shared_ptr<aws::Session> session;  // read-only: every call on the scanned account
  std::string account_id;
  std::optional<std::string> configured_region;  // as AWS_REGION, AWS_DEFAULT_REGION or the profile set it
  std::string home_region;                       // where the identity, the region list and CUR queries go
};

struct Regions {
  std::optional<std::vector<std::string>> to_scan;  // none: each account's enabled regions (organizations)
  std::vector<std::string> listed;                  // what the envelope records
  // The user named them (--regions, or the configured region); false for every enabled region.
  bool named = true;
};

// The configured region is held to the form --region is held to (UsageError naming where it came from).
void check_configured_region(const std::optional<std::string>& configured);

// Makes the session and checks its credentials with AWS (STS GetCallerIdentity) before anything else.
Identity establish(const ScanRequest& request, const services::Services& services);

// The regions to scan: named ones checked against the account's region list, or every enabled one.
Regions resolve_regions(const ScanRequest& request, const Identity& identity, Observer& observer);

}  // namespace drossmark::scan::identity
