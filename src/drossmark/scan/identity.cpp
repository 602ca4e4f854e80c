// The session, its verified identity and the regions a scan covers (identity.hpp).
#include "drossmark/scan/identity.hpp"

#include <cstdlib>
#include <map>

#include "aws/pagination.hpp"
#include "drossmark/providers/aws/organizations.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::scan::identity {
namespace {
using errors::CliError;
using errors::ExitCode;
using errors::UsageError;
using core::region_codes::is_known_region;

// Its warnings keep the name they have always been logged under.
constexpr const char* LOGGER = "drossmark.cli.scan_command";

// Where a configured region came from, for messages that name it.
std::string region_source(const std::string& region) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    if (const char* v = std::getenv(var); v && region == v) return var;
  return "the profile's region";
}

// The session's own region: the configured region, unless the named regions lie in another partition
// or AWS has no such region (a typo in AWS_REGION); else the partition's first region for the
// commercial one (a mistyped region named first must not decide where the checks go) or the first
// named region.
std::string home_region(const std::optional<std::string>& configured, const std::vector<std::string>& named) {
  using providers::aws::organizations::partition_for_region;
  if (named.empty()) {
    // A configured region AWS has no endpoint for (a typo in AWS_REGION) would fail the identity check
    // with a name look-up error; the partition's first region serves, and the region check names it.
    if (configured && !is_known_region(*configured)) {
      const std::string partition = partition_for_region(*configured);
      return partition == "aws-cn" ? "cn-north-1" : partition == "aws-us-gov" ? "us-gov-west-1" : "us-east-1";
    }
    return configured.value_or("us-east-1");
  }
  const std::string partition = partition_for_region(named.front());
  if (configured && is_known_region(*configured) && partition_for_region(*configured) == partition)
    return *configured;
  return partition == "aws" ? "us-east-1" : named.front();
}

// The account id of the session's identity. Errors propagate (errors::classify names rejected
// credentials).
std::string caller_account(aws::Session& session) {
  auto sts = session.client("sts", aws::ClientOptions{});
  const Json identity = sts->call("GetCallerIdentity");
  std::optional<std::string> account;
  try {
    account = providers::aws::session::caller_account_id(identity);
  } catch (const aws::MalformedAnswer& e) {
    throw CliError(ExitCode::ERROR, std::string(e.what()) + ": nothing was scanned");
  }
  if (!account) throw CliError(ExitCode::ERROR, "STS GetCallerIdentity returned no account id");
  return *account;
}

// Every region the account has enabled (DescribeRegions without AllRegions lists those) in the
// partition of `home_region`, where the credentials work.
std::vector<std::string> enabled_regions(aws::Client& ec2, const std::string& home_region) {
  // Some endpoints list the others too, marked as not opted in, or regions of other partitions; a
  // name that is no region code is skipped with a warning.
  std::vector<std::string> names = providers::aws::scanner::listed_regions(
      ec2.call("DescribeRegions"), providers::aws::organizations::partition_for_region(home_region));
  if (names.empty()) throw CliError(ExitCode::ERROR, "EC2 DescribeRegions listed no enabled region");
  return names;
}

// The named regions, each known to the account's partition and enabled for it. The region list is a
// check, not a need: without it the named regions are scanned as given.
void check_named_regions(const ScanRequest& req, aws::Client& ec2, const std::vector<std::string>& named) {
  Json out;
  try {
    out = ec2.call("DescribeRegions", {{"AllRegions", true}});
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->warn("Could not check the region names (EC2 DescribeRegions): {}", e.what());
    return;
  } catch (const aws::OutOfTime& e) {
    // Throttled until the scan's time limit: the names are scanned as given, and the reads that find no
    // time left are told as cut by it.
    log::get(LOGGER)->warn("Could not check the region names (EC2 DescribeRegions): {}", e.what());
    return;
  }
  std::map<std::string, std::string> known;  // region -> opt-in status
  if (const Json* list = json_array(out, "Regions"))
    for (const auto& r : *list)
      if (auto name = json_string(r, "RegionName")) known[*name] = json_string(r, "OptInStatus").value_or("");
  if (known.empty()) return;
  for (const auto& region : named) {
    auto it = known.find(region);
    if (it == known.end()) {
      std::vector<std::string> all_names;
      for (const auto& [name, status] : known) all_names.push_back(name);
      // A configured region is named with where it came from: nothing on the command line said it.
      throw UsageError("Unknown region '" + region + "'" +
                           (req.regions.regions.empty() ? " (" + region_source(region) + ")" : ""),
                       "Regions of this account's partition: " + joined_text(all_names, ", "));
    }
    if (it->second == "not-opted-in")
      throw UsageError("Region " + region + " is not enabled for this account",
                       "Enable it in the account settings, or scan the enabled regions with --regions all.");
  }
}
}  // namespace

void check_configured_region(const std::optional<std::string>& configured) {
  if (configured && !core::region_codes::is_region_code(*configured))
    throw UsageError(region_source(*configured) + ": '" + *configured + "' is not an AWS region code",
                     "Region codes look like us-east-1 or eu-central-1; correct it, or name the regions with "
                     "--region.");
}

Identity establish(const ScanRequest& req, const services::Services& services) {
  Identity id;
  id.configured_region = services.configured_region({.profile = req.profile});
  check_configured_region(id.configured_region);
  id.home_region = home_region(id.configured_region, req.regions.regions);
  id.raw = services.make_session({.profile = req.profile, .region = id.home_region});
  id.session = providers::aws::session::read_only(id.raw);
  id.account_id = caller_account(*id.session);
  return id;
}

Regions resolve_regions(const ScanRequest& req, const Identity& id, Observer& observer) {
  const bool all = req.regions.all || (req.regions.regions.empty() && !id.configured_region);
  auto ec2 = id.session->client("ec2", id.home_region);
  if (all) {
    if (!req.regions.all) observer.note("No region named or configured: scanning every enabled region.");
    std::vector<std::string> listed = enabled_regions(*ec2, id.home_region);
    // An organization's member accounts may enable other regions: each runner lists its own.
    if (req.org) return {std::nullopt, listed, false};
    return {listed, listed, false};
  }
  const std::vector<std::string> named =
      req.regions.regions.empty() ? std::vector<std::string>{*id.configured_region} : req.regions.regions;
  check_named_regions(req, *ec2, named);
  return {named, named};
}

}  // namespace drossmark::scan::identity
