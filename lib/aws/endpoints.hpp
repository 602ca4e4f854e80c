#pragma once
// Where a service's requests go, and the region they are signed for.
//
//   https://{endpointPrefix}.{region}.amazonaws.com
// with the usual exceptions: STS without a region uses the global endpoint (signed for us-east-1);
// Cost Explorer, Organizations and Cost Optimization Hub live in one region of each partition whatever
// region is asked; "cn-" regions use amazonaws.com.cn. Overrides, strongest first: the client's
// endpoint_url, AWS_ENDPOINT_URL_<SERVICE> (the model's service id or the client name, upper case,
// spaces and dashes as underscores), AWS_ENDPOINT_URL.
#include <optional>
#include <string>

namespace aws {

struct Endpoint {
  std::string url;             // scheme://host[:port][/base-path], no trailing slash
  std::string signing_region;  // the region the signature is scoped to
  bool custom = false;         // an override: S3 then uses path-style addressing
};

struct EndpointQuery {
  std::string service_name;                 // the client name: "ec2", "cost-optimization-hub", ...
  std::string endpoint_prefix;              // the model's endpointPrefix
  std::string service_id;                   // the model's serviceId ("Cost Explorer"); may be empty
  std::optional<std::string> region;        // none: the global endpoint where one exists
  std::optional<std::string> endpoint_url;  // the client's override
};

// Throws aws::Error when the service needs a region and none is given, or a region or override is
// malformed.
Endpoint resolve_endpoint(const EndpointQuery& query);

// The DNS suffix of a region's partition: "amazonaws.com", "amazonaws.com.cn", ...
std::string dns_suffix(const std::string& region);
// The partition name used in ARNs: "aws", "aws-cn", "aws-us-gov", ...
std::string partition_of(const std::string& region);

// S3: the bucket moves into the host name when it is a valid DNS label set and the endpoint is not an
// override ("https://{bucket}.s3.{region}.amazonaws.com"); otherwise path-style. True when the
// bucket name allows virtual-hosted addressing over TLS.
bool virtual_host_bucket(const std::string& bucket);

// The environment name suffix for a service id or client name ("Cost Explorer" -> "COST_EXPLORER").
std::string endpoint_env_suffix(const std::string& name);

}  // namespace aws
