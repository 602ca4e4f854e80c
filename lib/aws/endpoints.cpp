#include "aws/endpoints.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "aws/api.hpp"
#include "aws/http.hpp"

namespace aws {
namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Regions are DNS labels; anything else would change the host a request goes to.
void check_region(const std::string& region) {
  bool ok = !region.empty() && region.size() <= 63;
  for (char c : region) ok = ok && (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-');
  if (!ok) throw Error("Invalid region name: \"" + region + "\"");
}

std::string clean_override(const std::string& url, const std::string& source) {
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    throw Error("The endpoint URL from " + source + " must start with http:// or https://: \"" +
                http::shown_url(url) + "\"");
  std::string out = url;
  // User-info ("http://user:pass@host:port") is no part of where a request goes: kept, it would be sent
  // in the Host header, signed, and written into presigned links. Only the host and port are kept.
  const std::size_t start = out.find("://") + 3;
  const std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
  if (const std::size_t at = out.substr(start, end - start).rfind('@'); at != std::string::npos)
    out.erase(start, at + 1);
  if (out.size() == start || out.find_first_of("/?#", start) == start)
    throw Error("The endpoint URL from " + source + " names no host: \"" + http::shown_url(url) + "\"");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The one region where a partition hosts a service that has no regional endpoints.
std::string home_region(const std::string& partition) {
  if (partition == "aws-cn") return "cn-northwest-1";
  if (partition == "aws-us-gov") return "us-gov-west-1";
  if (partition == "aws-iso") return "us-iso-east-1";
  if (partition == "aws-iso-b") return "us-isob-east-1";
  return "us-east-1";
}

bool single_region_service(const std::string& service) {
  return service == "ce" || service == "organizations" || service == "cost-optimization-hub" ||
         service == "networkmanager";
}

// The one region of a single-region service: the partition's home region, except Network Manager,
// whose global network lives in us-west-2.
std::string single_region_of(const std::string& service, const std::string& partition) {
  if (service == "networkmanager" && partition == "aws") return "us-west-2";
  return home_region(partition);
}

// Services with one global endpoint per partition (no region in the host name), signed in the
// partition's home region. The reference map reads their configurations once per account.
bool global_host_service(const std::string& service) {
  return service == "cloudfront" || service == "iam" || service == "route53" || service == "waf";
}

}  // namespace

std::string partition_of(const std::string& region) {
  if (starts_with(region, "cn-")) return "aws-cn";
  if (starts_with(region, "us-gov-")) return "aws-us-gov";
  if (starts_with(region, "us-isob-")) return "aws-iso-b";
  if (starts_with(region, "us-iso-")) return "aws-iso";
  return "aws";
}

std::string dns_suffix(const std::string& region) {
  std::string p = partition_of(region);
  if (p == "aws-cn") return "amazonaws.com.cn";
  if (p == "aws-iso") return "c2s.ic.gov";
  if (p == "aws-iso-b") return "sc2s.sgov.gov";
  return "amazonaws.com";
}

std::string endpoint_env_suffix(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '-')
      out.push_back('_');
    else
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

bool virtual_host_bucket(const std::string& bucket) {
  // Lower-case letters, digits and inner dashes, 3..63 long. Dots would break the TLS wildcard
  // certificate, so such buckets go path-style.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

Endpoint resolve_endpoint(const EndpointQuery& q) {
  if (q.region) check_region(*q.region);
  const std::string& service = q.service_name;
  std::string partition = partition_of(q.region.value_or("us-east-1"));

  // The region a signature is scoped to when the service lives in one region only.
  std::string fixed_region = single_region_service(service)  ? single_region_of(service, partition)
                             : global_host_service(service) ? home_region(partition)
                                                            : "";

  std::optional<std::pair<std::string, std::string>> override_url;  // url, source
  if (q.endpoint_url) {
    override_url = {*q.endpoint_url, "the client options"};
  } else {
    std::vector<std::string> names;
    if (!q.service_id.empty()) names.push_back("AWS_ENDPOINT_URL_" + endpoint_env_suffix(q.service_id));
    names.push_back("AWS_ENDPOINT_URL_" + endpoint_env_suffix(service));
    names.push_back("AWS_ENDPOINT_URL");
    for (const auto& n : names) {
      if (auto v = env(n)) {
        override_url = {*v, n};
        break;
      }
    }
  }
  if (override_url) {
    std::string signing = !fixed_region.empty() ? fixed_region : q.region.value_or("us-east-1");
    return {.url = clean_override(override_url->first, override_url->second), .signing_region = signing, .custom = true};
  }

  if (global_host_service(service)) {
    const std::string host = partition == "aws" ? q.endpoint_prefix + "." + dns_suffix(fixed_region)
                                                : q.endpoint_prefix + "." + fixed_region + "." + dns_suffix(fixed_region);
    return {.url = "https://" + host, .signing_region = fixed_region};
  }
  if (!fixed_region.empty()) {
    return {.url = "https://" + q.endpoint_prefix + "." + fixed_region + "." + dns_suffix(fixed_region),
            .signing_region = fixed_region};
  }
  if (service == "sts" && (!q.region || *q.region == "aws-global")) {
    return {.url = "https://sts.amazonaws.com", .signing_region = "us-east-1"};
  }
  if (service == "s3") {
    std::string region = q.region.value_or("us-east-1");
    if (region == "us-east-1" || region == "aws-global") return {.url = "https://s3.amazonaws.com", .signing_region = "us-east-1"};
    return {.url = "https://s3." + region + "." + dns_suffix(region), .signing_region = region};
  }
  if (!q.region) {
    throw Error("You must specify a region for " + service +
                ": none was given (set AWS_REGION or AWS_DEFAULT_REGION, or a region in the profile)");
  }
  return {.url = "https://" + q.endpoint_prefix + "." + *q.region + "." + dns_suffix(*q.region),
          .signing_region = *q.region};
}

}  // namespace aws
